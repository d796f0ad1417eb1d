// Runs under address-space limits (ulimit -v): at every limit the run
// either lists everything or says on standard error what it lost, and
// never dies of a signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VD_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VD_UNDER_ASAN 1
#endif

namespace {

// One flat directory large enough to need many megabytes, and a tree whose
// directories the search reads ahead.
struct MemoryTrees {
    test::TempTree t;
    MemoryTrees() {
        t.dir("flat");
        for (int i = 0; i < 60000; ++i) {
            const std::string name = t.path("flat/item_" + std::to_string(100000 + i) + "_with_a_longer_name.txt");
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
        }
        t.dir("tree");
        for (int d = 0; d < 60; ++d) {
            const std::string directory = "tree/d" + std::to_string(100 + d);
            t.dir(directory);
            t.dir(directory + "/sub");
            for (int i = 0; i < 200; ++i) t.file(directory + "/f" + std::to_string(1000 + i) + ".txt");
            for (int i = 0; i < 10; ++i) t.file(directory + "/sub/g" + std::to_string(i));
        }
    }
};

test::RunResult run_limited(const std::vector<std::string>& arguments, const std::string& cwd, long kib) {
    std::string script = "ulimit -v " + std::to_string(kib) + " && exec \"$0\"";
    for (std::size_t i = 0; i < arguments.size(); ++i) script += " \"$" + std::to_string(i + 1) + "\"";
    std::vector<std::string> shell = {"-c", script, VD_BINARY};
    shell.insert(shell.end(), arguments.begin(), arguments.end());
    return test::run_vd(shell, cwd, 60, "/bin/sh");
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(MemoryLimit, EveryRunListsAllOrReportsWhatItLost) {
#ifdef VD_UNDER_ASAN
    GTEST_SKIP() << "the address sanitizer needs more address space than any limit here";
#endif
    MemoryTrees trees;
    const std::string summary_end = "\xBE\n";  // the summary box's last corner
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-p", "flat"}, std::vector<std::string>{"-p", "-r", "tree"},
          std::vector<std::string>{"-p", "-r", "-ss", "."}}) {
        const test::RunResult full = test::run_vd(arguments, trees.t.root, 60);
        ASSERT_EQ(full.status, 0);
        ASSERT_TRUE(ends_with(full.out, summary_end));
        int complete = 0;
        int lost = 0;
        for (long mib : {9, 12, 16, 24, 32, 48, 64, 96, 128, 192, 256}) {
            SCOPED_TRACE(arguments.back() + " under " + std::to_string(mib) + " MiB");
            const test::RunResult run = run_limited(arguments, trees.t.root, mib * 1024);
            ASSERT_EQ(run.signal_number, 0);
            if (run.status == 127 && run.out.empty()) continue;  // too small to load the program at all
            if (run.status == 0) {
                EXPECT_EQ(run.err, "");
                EXPECT_EQ(run.out, full.out);
                ++complete;
                continue;
            }
            ++lost;
            EXPECT_EQ(run.status, 1);
            ASSERT_FALSE(run.err.empty());
            // Each line names a directory that was lost, or says the run
            // ended; only the last may say that.
            std::size_t start = 0;
            while (start < run.err.size()) {
                const std::size_t end = run.err.find('\n', start);
                ASSERT_NE(end, std::string::npos);
                const std::string line = run.err.substr(start, end - start);
                start = end + 1;
                if (line == "vd: not enough memory") {
                    EXPECT_EQ(start, run.err.size());
                    EXPECT_FALSE(ends_with(run.out, summary_end));
                } else {
                    EXPECT_EQ(line.rfind("vd: not enough memory to list ", 0), 0u) << line;
                    if (start == run.err.size()) {
                        EXPECT_TRUE(ends_with(run.out, summary_end));
                    }
                }
            }
            // Whatever was written came before the failure, unchanged.
            if (run.err == "vd: not enough memory\n") {
                EXPECT_EQ(full.out.compare(0, run.out.size(), run.out), 0);
            }
        }
        // The limits reach from too little for the flat directory to enough.
        EXPECT_GT(complete, 0);
        if (arguments.back() == "flat") {
            EXPECT_GT(lost, 0);
        }
    }
}

}  // namespace
