// Extended-attribute sizes on a kernel without the calls relative to a
// descriptor, as a seccomp filter makes it: read through the directory's
// descriptor whatever its path has become (by bare name from a working
// directory of the thread's own, or through /proc), never from the tree a
// link put in its place leads to; and the program's listing is the same.
#include "platform/host.h"
#include "platform/system/working_directory.h"
#include "platform/walk/item_info.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "xattrat_filter.h"

namespace {

struct Attribute {
    const char* name;
    std::string value;
};

// One name of both trees: its attributes in each, and the list size of the
// real one's.
struct Item {
    const char* name;
    bool directory;
    std::vector<Attribute> real;
    std::vector<Attribute> outside;
    uint32_t real_list_size;
};

// Every name has other attributes outside than inside, so that a size read
// from the wrong tree shows.
const std::vector<Item> k_items = {
    {"plain", false, {}, {{"user.outside", std::string(100, 'o')}}, 4},
    {"tagged", false, {{"user.real", "xyz"}}, {{"user.real", "xyz"}, {"user.more", "12345678"}}, 28},  // 4 + (21 -> 24)
    {"sub", true, {{"user.d", ""}}, {}, 20},                                                           // 4 + (15 -> 16)
};

bool set_attributes(const std::string& path, const std::vector<Attribute>& attributes) {
    for (const Attribute& a : attributes) {
        if (::lsetxattr(path.c_str(), a.name, a.value.data(), a.value.size(), 0) != 0) return false;
    }
    return true;
}

// t/real and t/outside hold the same names with other attributes; empty
// when the file system will not hold them.
std::string make_trees(const test::TempTree& t) {
    for (const char* side : {"real", "outside"}) {
        t.dir(side);
        for (const Item& item : k_items) {
            const std::string relative = std::string(side) + "/" + item.name;
            if (item.directory)
                t.dir(relative);
            else
                t.file(relative, "content");
            if (!set_attributes(t.path(relative), side[0] == 'r' ? item.real : item.outside))
                return std::string("the file system refuses user attributes: ") + std::strerror(errno);
        }
    }
    if (::llistxattr(t.path("real/plain").c_str(), nullptr, 0) != 0) return "files here have attributes of their own";
    return "";
}

bool same_identity(const char* path, const struct stat& expected) {
    struct stat status;
    return ::stat(path, &status) == 0 && status.st_dev == expected.st_dev && status.st_ino == expected.st_ino;
}

bool at_calls_answer_enosys() {
    errno = 0;
    const bool list = ::syscall(test::k_listxattrat, AT_FDCWD, ".", 0, nullptr, 0) == -1 && errno == ENOSYS;
    errno = 0;
    const bool get = ::syscall(test::k_getxattrat, AT_FDCWD, ".", 0, "user.x", nullptr, 0) == -1 && errno == ENOSYS;
    return list && get;
}

// How the l* calls are left to reach the items.
enum class Way { bare_name, proc_path, unreadable };

constexpr int k_child_skipped = 77;

// Mounts an empty file system over /proc in a mount namespace of this
// process's own: its /proc links cannot be used.
bool hide_proc() {
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
}

// In a child: the kernel made to lack the *at calls (and more, by way),
// t/real opened, then moved away and a link to t/outside put in its place;
// the items fetched through the open descriptor. What went wrong, if anything.
std::string fetch_after_swap(const test::TempTree& t, Way way) {
    if (way == Way::unreadable && !hide_proc()) ::_exit(k_child_skipped);
    if (!test::install_xattrat_filter(way != Way::bare_name))
        return std::string("cannot install the filter: ") + std::strerror(errno);
    if (!at_calls_answer_enosys()) return "the *at calls still answer under the filter";
    struct stat start;
    if (::stat(".", &start) != 0) return "no working directory";
    const test::Fd directory(::open(t.path("real").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.fd < 0) return "cannot open t/real";
    if (::rename(t.path("real").c_str(), t.path("moved").c_str()) != 0 ||
        ::symlink("outside", t.path("real").c_str()) != 0)
        return "cannot put the link in place";
    std::string report;
    {
        AttributeCalls calls;
        ItemDirectory items(directory.fd, calls);
        for (const Item& item : k_items) {
            ItemRecord record{};
            fetch_item_info(items, item.name, record, nullptr);
            const uint32_t expected = way == Way::unreadable ? 4 : item.real_list_size;
            if (!record.present || record.ea_list != expected)
                report += std::string(item.name) + ": list size " + std::to_string(record.ea_list) + ", expected " +
                          std::to_string(expected) + (record.present ? "" : " (not present)") + "\n";
        }
    }
    if (!same_identity(".", start)) report += "the working directory was not put back\n";
    return report;
}

// Runs body in a child process and answers its report, or "skipped".
template <typename Body>
std::string in_child(Body body) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        const std::string report = body();
        if (!report.empty() && ::write(pipe_fds[1], report.data(), report.size()) < 0) ::_exit(2);
        ::_exit(report.empty() ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string report = test::read_all(pipe_fds[0]);
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status) && WEXITSTATUS(status) == k_child_skipped) return "skipped";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != (report.empty() ? 0 : 1))
        report += "child ended with " + test::describe(status);
    return report;
}

struct SwappedDirectory : ::testing::TestWithParam<Way> {};

TEST_P(SwappedDirectory, IsReadThroughItsDescriptor) {
    test::TempTree t;
    const std::string refused = make_trees(t);
    if (!refused.empty()) GTEST_SKIP() << refused;
    const std::string report = in_child([&] { return fetch_after_swap(t, GetParam()); });
    if (report == "skipped") GTEST_SKIP() << "no private mount namespace to hide /proc in";
    EXPECT_EQ(report, "");
}

INSTANTIATE_TEST_SUITE_P(AttributesWithoutAtCalls, SwappedDirectory,
                         ::testing::Values(Way::bare_name, Way::proc_path, Way::unreadable),
                         [](const ::testing::TestParamInfo<Way>& info) {
                             switch (info.param) {
                                 case Way::bare_name: return "BareNames";
                                 case Way::proc_path: return "UnshareRefusedProcPaths";
                                 case Way::unreadable: return "UnshareRefusedProcHiddenUnreadable";
                             }
                             return "";
                         });

bool can_unshare_working_directory() {
    int unshared = -1;
    std::thread([&] { unshared = ::unshare(CLONE_FS); }).join();
    return unshared == 0;
}

// In a fresh process, which may make threads: one thread fetches the items
// as the walk's thread does, while the other (the process's first, as when
// the walk runs on a thread with a larger stack) keeps its working
// directory. Only the fetching thread's moves, and it comes back after the
// run. What went wrong, if anything.
std::string fetch_on_a_second_thread() {
    test::TempTree t;
    const std::string refused = make_trees(t);
    if (!refused.empty()) return "cannot make the tree: " + refused;
    struct stat start;
    struct stat real;
    const test::Fd directory(::open(t.path("real").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (::stat(".", &start) != 0 || directory.fd < 0 || ::fstat(directory.fd, &real) != 0) return "cannot open the tree";
    if (!test::install_xattrat_filter(false) || !at_calls_answer_enosys()) return "cannot make the *at calls missing";
    std::string report;
    std::thread fetcher([&] {
        {
            AttributeCalls calls;
            ItemDirectory items(directory.fd, calls);
            ItemRecord record{};
            fetch_item_info(items, "tagged", record, nullptr);
            if (record.ea_list != 28) report += "list size " + std::to_string(record.ea_list) + ", expected 28\n";
            if (!same_identity(".", real)) report += "the fetching thread did not read from the directory\n";
            // The first thread's, which the kernel shows as the process's.
            if (!same_identity("/proc/self/cwd", start)) report += "the other thread's working directory moved\n";
        }
        if (!same_identity(".", start)) report += "the fetching thread's working directory was not put back\n";
    });
    fetcher.join();
    if (!same_identity(".", start)) report += "the first thread's working directory moved\n";
    return report;
}

void report_and_exit(const std::string& report) {
    std::fprintf(stderr, "%s", report.c_str());
    ::_exit(report.empty() ? 0 : 1);
}

TEST(AttributesWithoutAtCalls, FetchingThreadMovesOnlyItsOwnWorkingDirectory) {
    if (!can_unshare_working_directory()) GTEST_SKIP() << "unshare(CLONE_FS) is refused here";
    const test::FreshProcessDeathTests fresh;
    EXPECT_EXIT(report_and_exit(fetch_on_a_second_thread()), testing::ExitedWithCode(0), "");
}

// In a fresh process: the working directory the run would go back to is
// closed to the user while the run reads from another. It is not taken
// for the current directory afterwards; the items are still read.
std::string lose_the_way_back() {
    test::TempTree t;
    const std::string refused = make_trees(t);
    if (!refused.empty()) return "cannot make the tree: " + refused;
    t.dir("home");
    const bool root = ::geteuid() == 0;
    // Root may enter any directory: the check needs a user's rights, kept
    // as the effective user only, so that root's come back for the cleanup.
    if (root && (::chmod(t.root.c_str(), 0755) != 0 || ::chown(t.path("home").c_str(), 65534, 65534) != 0 ||
                 ::setegid(65534) != 0 || ::seteuid(65534) != 0))
        return "cannot take a user's rights";
    std::string report;
    std::string before;
    std::string after;
    const test::Fd directory(::open(t.path("real").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.fd < 0 || ::chdir(t.path("home").c_str()) != 0 || DosQueryCurrentDir(0, &before) != NO_ERROR ||
        !test::install_xattrat_filter(false) || !at_calls_answer_enosys()) {
        report = "cannot set the run up";
    } else {
        for (int run = 0; run < 2; ++run) {
            AttributeCalls calls;
            ItemDirectory items(directory.fd, calls);
            ItemRecord record{};
            fetch_item_info(items, "tagged", record, nullptr);
            if (record.ea_list != 28)
                report += "run " + std::to_string(run) + ": list size " + std::to_string(record.ea_list) + "\n";
            if (run == 0 && ::chmod(t.path("home").c_str(), 0) != 0) report += "cannot close the working directory\n";
        }
        if (!working_directory_lost()) report += "the failed way back went unnoticed\n";
        if (DosQueryCurrentDir(0, &after) != ERROR_PATH_NOT_FOUND)
            report += "the current directory is still answered: " + after + " (was " + before + ")\n";
    }
    ::chmod(t.path("home").c_str(), 0755);
    if (root && (::seteuid(0) != 0 || ::setegid(0) != 0)) report += "cannot take root's rights back\n";
    return report;
}

TEST(AttributesWithoutAtCalls, WorkingDirectoryClosedDuringARunIsNotTakenForTheCurrentOne) {
    if (!can_unshare_working_directory()) GTEST_SKIP() << "unshare(CLONE_FS) is refused here";
    const test::FreshProcessDeathTests fresh;
    EXPECT_EXIT(report_and_exit(lose_the_way_back()), testing::ExitedWithCode(0), "");
}

// The entry lines of a redirected listing, by name: the size and EA fields.
std::map<std::string, std::string> entry_fields(const std::string& out) {
    std::map<std::string, std::string> fields;
    std::string path;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string line = test::without_escapes(out.substr(start, end - start));
        start = end + 1;
        if (line.rfind("[ ", 0) == 0) {
            path = line.substr(2, line.size() - 4);
            continue;
        }
        // The banner before the first header, the summary box after the last.
        if (path.empty() || line.size() < 46 || static_cast<unsigned char>(line[0]) >= 0x80) continue;
        std::string name = line.substr(0, 25);
        name.erase(name.find_last_not_of(' ') + 1);
        fields[path + "\\" + name] = line.substr(25, 21);
    }
    return fields;
}

// The built program, with and without the filter, by bare names and by
// /proc paths, on its own stack and on a thread of its own: the same
// listing, attribute sizes and all.
TEST(AttributesWithoutAtCalls, ProgramListsTheSameUnderTheFilter) {
    test::TempTree t;
    t.dir("t");
    t.dir("t/big");
    // Enough items for every thread to take chunks, and one directory large
    // enough that each chunk opens it anew.
    for (int i = 0; i < 300; ++i) t.file("t/f" + std::to_string(i));
    for (int i = 0; i < 4200; ++i) t.file("t/big/b" + std::to_string(i));
    for (const char* name : {"t/f7", "t/f250", "t/big/b9", "t/big/b4100"}) {
        if (!set_attributes(t.path(name), {{"user.tag", "value"}})) GTEST_SKIP() << "no user attributes here";
    }
    const test::RunResult plain = test::run_vd({"-p", "-r", "t"}, t.root, 60);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::map<std::string, std::string> expected = entry_fields(plain.out);
    ASSERT_EQ(expected.size(), 300u + 4200u);
    // 4 + (9 + 8 + 5 -> 24) = 28, shown halved.
    EXPECT_EQ(expected.at("t\\f250"), "           0       14");
    EXPECT_EQ(expected.at("t\\big\\b4100"), "           0       14");
    EXPECT_EQ(expected.at("t\\f8"), "           0        0");

    struct Case {
        std::vector<std::string> launcher;
        rlim_t stack_limit;
    };
    const std::vector<Case> cases = {
        {{}, 64 * 1024},
        {{VD_NO_XATTRAT}, 0},
        {{VD_NO_XATTRAT}, 64 * 1024},
        {{VD_NO_XATTRAT, "--refuse-unshare"}, 0},
        {{VD_NO_XATTRAT, "--refuse-unshare"}, 64 * 1024},
    };
    for (const Case& c : cases) {
        // A sanitizer's runtime needs more stack than the small limit.
        if (c.stack_limit != 0 && test::under_sanitizer()) continue;
        test::Launch launch;
        launch.cwd = t.root;
        launch.stack_limit = c.stack_limit;
        launch.binary = c.launcher.empty() ? VD_BINARY : c.launcher[0];
        for (std::size_t i = 1; i < c.launcher.size(); ++i) launch.arguments.push_back(c.launcher[i]);
        if (!c.launcher.empty()) launch.arguments.push_back(VD_BINARY);
        for (const char* argument : {"-p", "-r", "t"}) launch.arguments.push_back(argument);
        const test::RunResult run = test::launch_vd(launch).run;
        const std::string what = (c.launcher.empty() ? std::string("no filter") : c.launcher.back()) + ", stack " +
                                 std::to_string(c.stack_limit);
        EXPECT_EQ(run.status, 0) << what << ": " << run.err;
        EXPECT_EQ(run.out, plain.out) << what;
    }
}

// Run by the second and third CTest passes, the whole test binary under
// vd_no_xattrat: the other tests there then really run without the calls.
TEST(AttributesWithoutAtCalls, LauncherLeavesTheKernelWithoutTheAtCalls) {
    const char* expected = std::getenv("VD_TEST_AT_CALLS");
    if (expected == nullptr) GTEST_SKIP() << "not run under vd_no_xattrat";
    EXPECT_TRUE(at_calls_answer_enosys());
    int unshared = 0;
    int unshare_errno = 0;
    // On a thread of its own, so that this one's working directory stays shared.
    std::thread([&] {
        unshared = ::unshare(CLONE_FS);
        unshare_errno = errno;
    }).join();
    if (std::strstr(expected, "unshare-refused") != nullptr) {
        EXPECT_EQ(unshared, -1);
        EXPECT_EQ(unshare_errno, EPERM);
    } else {
        EXPECT_EQ(unshared, 0) << std::strerror(unshare_errno);
    }
}

}  // namespace
