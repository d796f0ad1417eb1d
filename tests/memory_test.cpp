// Runs under address-space limits (ulimit -v): at every limit the run
// either lists everything or says on standard error what it lost, and
// never dies of a signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/host.h"
#include "screen/output_stream.h"
#include "test_support.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(undefined_behavior_sanitizer) || __has_feature(memory_sanitizer)
#define VD_UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VD_UNDER_SANITIZER 1
#endif

namespace {

// Why address-space limits tell nothing here, or null: a sanitizer maps
// terabytes of shadow memory and brings its own allocator, and so does
// valgrind.
const char* why_limits_mean_nothing() {
#ifdef VD_UNDER_SANITIZER
    return "a sanitizer's shadow memory and allocator make address-space limits meaningless";
#endif
#ifdef RUNNING_ON_VALGRIND
    if (RUNNING_ON_VALGRIND) return "valgrind's allocator makes address-space limits meaningless";
#endif
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr && std::string(preload).find("vgpreload") != std::string::npos)
        return "valgrind's allocator makes address-space limits meaningless";
    return nullptr;
}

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

const std::string k_summary_end = "\xBE\n";  // the summary box's last corner

// A run that did not list everything ended with status 1, and standard
// error says only what was lost; what was written came before the failure.
void expect_only_losses_reported(const test::RunResult& run, const std::string& full_out) {
    EXPECT_EQ(run.status, 1);
    ASSERT_FALSE(run.err.empty());
    // Each line names a directory that was lost, or says the run ended;
    // only the last may say that.
    std::size_t start = 0;
    while (start < run.err.size()) {
        const std::size_t end = run.err.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = run.err.substr(start, end - start);
        start = end + 1;
        if (line == "vd: not enough memory") {
            EXPECT_EQ(start, run.err.size());
            EXPECT_FALSE(ends_with(run.out, k_summary_end));
        } else {
            EXPECT_EQ(line.rfind("vd: not enough memory to list '", 0), 0u) << line;
            if (start == run.err.size()) {
                EXPECT_TRUE(ends_with(run.out, k_summary_end));
            }
        }
    }
    // Whatever was written came before the failure, unchanged.
    if (run.err == "vd: not enough memory\n") {
        EXPECT_EQ(full_out.compare(0, run.out.size(), run.out), 0);
    }
}

TEST(MemoryLimit, EveryRunListsAllOrReportsWhatItLost) {
    if (const char* reason = why_limits_mean_nothing()) GTEST_SKIP() << reason;
    MemoryTrees trees;
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-p", "flat"}, std::vector<std::string>{"-p", "-r", "tree"},
          std::vector<std::string>{"-p", "-r", "-ss", "."}}) {
        const test::RunResult full = test::run_vd(arguments, trees.t.root, 60);
        ASSERT_EQ(full.status, 0);
        ASSERT_TRUE(ends_with(full.out, k_summary_end));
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
            expect_only_losses_reported(run, full.out);
            if (HasFatalFailure()) return;
        }
        // The limits reach from too little for the flat directory to enough.
        EXPECT_GT(complete, 0);
        if (arguments.back() == "flat") {
            EXPECT_GT(lost, 0);
        }
    }
}

bool loader_failed(const test::RunResult& run) {
    return run.signal_number == 0 && run.status == 127 && run.out.empty();
}

// From the lowest limit at which the program loads at all up to where a
// small directory lists, every start-up ends cleanly, at every few KB: the
// bands where start-up used to crash were 90 KB wide and more.
TEST(MemoryLimit, EveryLimitFromLoadingToListingEndsCleanly) {
    if (const char* reason = why_limits_mean_nothing()) GTEST_SKIP() << reason;
    test::TempTree t;
    for (const char* name : {"a.txt", "b.txt", "c.exe", "d", "e.dat", "f.cmd", "g.h"}) t.file(name);
    const std::vector<std::string> arguments = {"-p"};
    const test::RunResult full = test::run_vd(arguments, t.root, 60);
    ASSERT_EQ(full.status, 0);
    ASSERT_TRUE(ends_with(full.out, k_summary_end));
    const auto listed = [&](const test::RunResult& run) {
        return run.signal_number == 0 && run.status == 0 && run.err.empty() && run.out == full.out;
    };
    // Each limited run: listed, or loss reported; never a signal.
    const auto expect_clean = [&](const test::RunResult& run, long kib) {
        SCOPED_TRACE("under " + std::to_string(kib) + " KiB");
        ASSERT_EQ(run.signal_number, 0) << run.err;
        if (!listed(run)) expect_only_losses_reported(run, full.out);
    };

    // Limits in KiB, on a 4 KiB grid. A limit at which it lists...
    long loads = 4096;
    for (;;) {
        const test::RunResult run = run_limited(arguments, t.root, loads);
        if (listed(run)) break;
        ASSERT_LT(loads, 1024L * 1024) << "no limit up to 1 GiB lists the directory";
        loads *= 2;
    }
    // ... then down to one at which the loader fails, then the boundary.
    long fails = loads;
    for (;;) {
        fails -= 512;
        ASSERT_GT(fails, 0) << "no limit at which the program cannot even load";
        const test::RunResult run = run_limited(arguments, t.root, fails);
        if (loader_failed(run)) break;
        expect_clean(run, fails);
        if (HasFatalFailure()) return;
        loads = fails;
    }
    while (loads - fails > 4) {
        const long middle = fails + (loads - fails) / 8 * 4;
        const test::RunResult run = run_limited(arguments, t.root, middle);
        if (loader_failed(run)) {
            fails = middle;
        } else {
            expect_clean(run, middle);
            if (HasFatalFailure()) return;
            loads = middle;
        }
    }
    const long loader_limit = loads;

    // Up from there until it has listed at every limit for 256 KiB.
    constexpr long k_stretch = 256;
    long lists_from = 0;
    for (long kib = loader_limit; kib - lists_from < k_stretch || lists_from == 0; kib += 4) {
        ASSERT_LT(kib, loader_limit + 16 * 1024) << "no steady listing within 16 MiB of the loader limit";
        const test::RunResult run = run_limited(arguments, t.root, kib);
        if (listed(run)) {
            if (lists_from == 0) lists_from = kib;
            continue;
        }
        lists_from = 0;
        // The loader's own need may vary by a page or so.
        if (loader_failed(run) && kib < loader_limit + 16) continue;
        expect_clean(run, kib);
        if (HasFatalFailure()) return;
    }
    RecordProperty("loader_limit_kib", std::to_string(loader_limit));
    RecordProperty("lists_from_kib", std::to_string(lists_from));
    std::printf("loads from %ld KiB, lists from %ld KiB\n", loader_limit, lists_from);
    // Start-up takes little beyond what loading the program does.
    EXPECT_LE(lists_from - loader_limit, 2560);
}

}  // namespace
