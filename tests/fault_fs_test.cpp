// Whole runs on a file system that fails chosen requests: what it failed to
// give is left out of the listing, exactly as if the tree lacked it, and
// each failure is named on stderr with status 1.
#include <sys/xattr.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fault_fs.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

const char* const k_directories[] = {"sub", "sub/deeper", "sub/deeper/deepest", "other"};
const struct {
    const char* path;
    const char* content;
} k_files[] = {{"a.txt", "alpha"}, {"b.dat", "bravo!"},    {"sub/x", "x-ray"},
               {"sub/y", "yankee"}, {"sub/deeper/z", "zulu"}, {"sub/deeper/deepest/w", "whiskey"},
               {"other/o", "oscar"}};
const char* const k_tagged = "sub/x";

enum class Loss { nothing, item, contents, attribute };

void set_times(const std::string& root) {
    const time_t when = test::utc(2021, 6, 15, 9, 30);
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    for (const auto& entry : fs::recursive_directory_iterator(root))
        ::utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
    ::utimensat(AT_FDCWD, root.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The small tree at root, less what loss takes from lost ("" is the root);
// false where user attributes cannot be set.
bool build(const std::string& root, Loss loss = Loss::nothing, const std::string& lost = "") {
    fs::create_directory(root);
    for (const char* directory : k_directories) fs::create_directory(root + "/" + directory);
    for (const auto& file : k_files) std::ofstream(root + "/" + file.path) << file.content;
    if (::lsetxattr((root + "/" + k_tagged).c_str(), "user.tag", "value", 5, 0) != 0) return false;
    const std::string target = lost.empty() ? root : root + "/" + lost;
    if (loss == Loss::item) fs::remove_all(target);
    if (loss == Loss::contents)
        for (const auto& entry : fs::directory_iterator(target)) fs::remove_all(entry.path());
    if (loss == Loss::attribute) ::lremovexattr(target.c_str(), "user.tag");
    // Last: a removal changes its directory's time.
    set_times(root);
    return true;
}

// A path as the listing shows it: the argument, then backslashes.
std::string shown(const std::string& mount, const std::string& relative) {
    std::string text = mount;
    if (!relative.empty()) text += "\\" + relative;
    std::replace(text.begin() + static_cast<std::ptrdiff_t>(mount.size()), text.end(), '/', '\\');
    return text;
}

std::string cannot_read(const std::string& path, int error) {
    return "vd: cannot read '" + path + "': " + std::strerror(error) + "\n";
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        result.push_back(text.substr(start, end - start));
    if (start < text.size()) result.push_back(text.substr(start));
    return result;
}

test::RunResult list(const std::string& mount, int time_limit = 30) {
    return test::run_vd({"-p", "-r", mount}, "/", time_limit);
}

struct Case {
    const char* name;
    const char* rules;
    Loss loss;          // what the expected run's tree lacks
    const char* lost;   // relative to the root; "" is the root itself
    int error;          // the failure named; 0: none (an item that had gone)
};

const Case k_cases[] = {
    {"no fault", "", Loss::nothing, "", 0},
    {"a file's attributes", "getattr:/sub/y:EIO", Loss::item, "sub/y", EIO},
    {"a directory's attributes", "getattr:/sub/deeper:EIO", Loss::item, "sub/deeper", EIO},
    {"the top opened", "opendir:/:EIO", Loss::contents, "", EIO},
    {"the top read", "readdir:/:EIO", Loss::contents, "", EIO},
    {"a deep directory opened", "opendir:/sub/deeper:EIO", Loss::contents, "sub/deeper", EIO},
    {"a deep directory read", "readdir:/sub/deeper:EIO", Loss::contents, "sub/deeper", EIO},
    {"an attribute list", "listxattr:/sub/x:EIO", Loss::attribute, "sub/x", EIO},
    {"a file gone during the walk", "getattr:/sub/y:ENOENT", Loss::item, "sub/y", 0},
    {"a directory removed while read", "readdir:/sub/deeper:ENOENT", Loss::contents, "sub/deeper", 0},
};

TEST(FaultFs, ListingLacksExactlyWhatFailedAndEachFailureIsNamed) {
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.name);
        test::TempTree tree;
        const std::string mount = tree.path("mnt");
        tree.dir("mnt");
        if (!build(tree.path("full")) || !build(tree.path("less"), c.loss, c.lost))
            GTEST_SKIP() << "no user attributes under " << tree.root;
        test::RunResult faulty;
        test::RunResult expected;
        {
            test::FaultFs fault_fs(tree.path("full"), mount, c.rules);
            if (!fault_fs.skip_reason().empty()) GTEST_SKIP() << fault_fs.skip_reason();
            faulty = list(mount);
        }
        {
            test::FaultFs fault_fs(tree.path("less"), mount);
            ASSERT_EQ(fault_fs.skip_reason(), "");
            expected = list(mount);
        }
        ASSERT_EQ(expected.status, 0) << expected.err;
        ASSERT_EQ(expected.err, "");
        EXPECT_EQ(faulty.out, expected.out);
        EXPECT_EQ(faulty.err, c.error != 0 ? cannot_read(shown(mount, c.lost), c.error) : "");
        EXPECT_EQ(faulty.status, c.error != 0 ? 1 : 0) << "signal " << faulty.signal_number;
    }
}

// The share's server goes away while the walk runs: every request after
// the first 40 fails, and the top's 64 directories need more than that.
TEST(FaultFs, ShareThatDropsMidWalkEndsBoundedAndCountsWhatItDoesNotName) {
    test::TempTree tree;
    const std::string source = tree.path("source");
    const std::string mount = tree.path("mnt");
    tree.dir("source");
    tree.dir("mnt");
    constexpr int k_count = 64;
    auto directory = [](int i) { return std::string("d") + char('0' + i / 10) + char('0' + i % 10); };
    for (int i = 0; i < k_count; ++i) {
        tree.dir("source/" + directory(i));
        tree.file("source/" + directory(i) + "/f", "data");
    }
    set_times(source);

    test::RunResult whole;
    {
        test::FaultFs fault_fs(source, mount);
        if (!fault_fs.skip_reason().empty()) GTEST_SKIP() << fault_fs.skip_reason();
        whole = list(mount);
    }
    ASSERT_EQ(whole.status, 0) << whole.err;
    const std::vector<std::string> whole_lines = lines(whole.out);
    ASSERT_GE(whole_lines.size(), 3u);

    test::FaultFs fault_fs(source, mount, "", 40);
    ASSERT_EQ(fault_fs.skip_reason(), "");
    const long started = test::now_ms();
    const test::RunResult cut = list(mount, 20);
    const long took = test::now_ms() - started;
    EXPECT_LT(took, 20000);
    EXPECT_EQ(cut.signal_number, 0);
    EXPECT_EQ(cut.status, 1);

    // The top is read well within the budget, so each of its directories
    // the listing lacks is a failure of its own.
    int missing = 0;
    for (int i = 0; i < k_count; ++i) missing += test::count_of(cut.out, "[ " + shown(mount, directory(i)) + " ]") == 0;
    EXPECT_GT(missing, 20) << "the walk was not cut part-way:\n" << cut.out;

    const std::vector<std::string> err = lines(cut.err);
    ASSERT_FALSE(err.empty());
    EXPECT_LE(err.size(), 21u) << cut.err;
    std::set<std::string> named;
    for (std::size_t i = 0; i < err.size(); ++i) {
        EXPECT_EQ(err[i].rfind("vd: ", 0), 0u) << err[i];
        const std::size_t open = err[i].find('\'');
        const std::size_t close = err[i].rfind('\'');
        if (open != std::string::npos && close > open) {
            EXPECT_TRUE(named.insert(err[i].substr(open + 1, close - open - 1)).second) << "named twice: " << err[i];
        }
    }
    if (missing > 20) {
        ASSERT_EQ(err.size(), 21u) << cut.err;
        EXPECT_NE(err[20].find_first_of("0123456789"), std::string::npos) << err[20];
    }

    // The summary box still ends the listing.
    const std::vector<std::string> cut_lines = lines(cut.out);
    ASSERT_GE(cut_lines.size(), 3u) << cut.out;
    EXPECT_EQ(cut_lines.back(), whole_lines.back());
    EXPECT_EQ(cut_lines[cut_lines.size() - 3], whole_lines[whole_lines.size() - 3]);
}

TEST(FaultFs, TwelveRunsAtOnceEachTellTheSame) {
    test::TempTree tree;
    const std::string mount = tree.path("mnt");
    tree.dir("mnt");
    if (!build(tree.path("source"))) GTEST_SKIP() << "no user attributes under " << tree.root;
    test::FaultFs fault_fs(tree.path("source"), mount, "getattr:/sub/y:EIO;readdir:/sub/deeper:EIO");
    if (!fault_fs.skip_reason().empty()) GTEST_SKIP() << fault_fs.skip_reason();

    const test::RunResult single = list(mount);
    EXPECT_EQ(single.status, 1);
    std::vector<test::RunResult> runs(12);
    std::vector<std::thread> threads;
    for (test::RunResult& run : runs) threads.emplace_back([&run, &mount] { run = list(mount); });
    for (std::thread& thread : threads) thread.join();
    for (const test::RunResult& run : runs) {
        EXPECT_EQ(run.status, 1) << "signal " << run.signal_number;
        EXPECT_EQ(run.out, single.out);
        EXPECT_EQ(run.err, single.err);
    }
}

}  // namespace
