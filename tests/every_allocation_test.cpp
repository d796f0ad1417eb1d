// A recursive run with each of its allocations made to fail in turn, by a
// library preloaded into the program: only that one, or that one and every
// later one. Whatever fails, and wherever (the program, the C++ library, the
// C library, the dynamic linker), the run either lists everything as a
// plain run does, or ends with status 1 and says on standard error that
// memory ran out; it never dies of a signal and never hangs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || VD_TEST_HAS_FEATURE(address_sanitizer) || \
    VD_TEST_HAS_FEATURE(thread_sanitizer) || VD_TEST_HAS_FEATURE(memory_sanitizer)
#define VD_EVERY_ALLOCATION_SANITIZED 1
#else
#define VD_EVERY_ALLOCATION_SANITIZED 0
#endif

namespace {

constexpr long k_run_limit_ms = 10000;

// What one run of the program was asked to do and what it gave.
struct Child {
    std::uint64_t fail_at = 0;  // 0: nothing fails
    std::vector<std::string> environment;
    pid_t pid = -1;
    int pidfd = -1;
    int out_fd = -1;
    int err_fd = -1;
    long deadline_ms = 0;
    bool timed_out = false;
    int status = 0;  // as waitpid gives it
    std::string out;
    std::string err;
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// The processors this process may run on: under taskset the pool shrinks
// with them.
int processors() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
}

// Starts vd with the run's environment, standard input from /dev/null and
// both outputs in memory files; false if it could not be started.
bool start(Child& run, const std::vector<std::string>& arguments, const std::string& cwd) {
    run.out_fd = ::memfd_create("vd-out", MFD_CLOEXEC);
    run.err_fd = ::memfd_create("vd-err", MFD_CLOEXEC);
    if (run.out_fd < 0 || run.err_fd < 0) return false;
    std::vector<std::string> argument_texts{VD_BINARY};
    argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = test::pointers(argument_texts);
    std::vector<char*> envp = test::pointers(run.environment);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, run.out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, run.err_fd, 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int failed = ::posix_spawn(&run.pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        run.pid = -1;
        return false;
    }
    run.pidfd = open_pidfd(run.pid);
    run.deadline_ms = test::now_ms() + k_run_limit_ms;
    return true;
}

void collect(Child& run, int status) {
    run.status = status;
    run.out = test::read_file_from_start(run.out_fd);
    run.err = test::read_file_from_start(run.err_fd);
    for (int* fd : {&run.pidfd, &run.out_fd, &run.err_fd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    run.pid = -1;
}

// Lowers the soft core size limit to 0 while it lives, for the runs it
// starts: hundreds of crashes should not leave hundreds of core files.
struct NoCoreFiles {
    rlimit saved{};
    bool lowered = false;
    NoCoreFiles() {
        if (::getrlimit(RLIMIT_CORE, &saved) != 0) return;
        rlimit none = saved;
        none.rlim_cur = 0;
        lowered = ::setrlimit(RLIMIT_CORE, &none) == 0;
    }
    ~NoCoreFiles() {
        if (lowered) ::setrlimit(RLIMIT_CORE, &saved);
    }
    NoCoreFiles(const NoCoreFiles&) = delete;
    NoCoreFiles& operator=(const NoCoreFiles&) = delete;
};

// Runs them all in directory cwd, at most width at a time; a run past its
// time is killed. False if one could not be started.
bool run_all(std::vector<Child>& runs, const std::vector<std::string>& arguments, const std::string& cwd,
             std::size_t width) {
    const NoCoreFiles no_core_files;
    std::vector<Child*> active;
    std::size_t next = 0;
    bool started_all = true;
    while (next < runs.size() || !active.empty()) {
        while (next < runs.size() && active.size() < width) {
            Child& run = runs[next++];
            if (!start(run, arguments, cwd)) {
                started_all = false;
                collect(run, -1);
                continue;
            }
            active.push_back(&run);
        }
        if (active.empty()) break;

        // Wait for an end, or the nearest deadline; without pidfds (before
        // Linux 5.3) look every few milliseconds.
        std::vector<pollfd> watched;
        bool blind = false;
        long wait_ms = k_run_limit_ms;
        const long now = test::now_ms();
        for (Child* run : active) {
            if (run->pidfd >= 0) watched.push_back({run->pidfd, POLLIN, 0});
            else blind = true;
            wait_ms = std::min(wait_ms, std::max(0L, run->deadline_ms - now));
        }
        if (blind) wait_ms = std::min(wait_ms, 2L);
        ::poll(watched.data(), watched.size(), static_cast<int>(wait_ms));

        const long after = test::now_ms();
        for (auto it = active.begin(); it != active.end();) {
            Child& run = **it;
            int status = 0;
            pid_t ended = ::waitpid(run.pid, &status, WNOHANG);
            if (ended == 0 && after >= run.deadline_ms) {
                ::kill(run.pid, SIGKILL);
                run.timed_out = true;
                while ((ended = ::waitpid(run.pid, &status, 0)) < 0 && errno == EINTR) {}
            }
            if (ended == run.pid || ended < 0) {
                collect(run, ended == run.pid ? status : -1);
                it = active.erase(it);
            } else {
                ++it;
            }
        }
    }
    return started_all;
}

// The test's environment with TZ=UTC, without any preload or setting of the
// failer of its own, and with the settings given.
std::vector<std::string> environment(const std::vector<std::string>& settings) {
    std::vector<std::string> entries;
    for (const std::string& entry : test::environment_with_utc()) {
        if (entry.rfind("LD_PRELOAD=", 0) == 0 || entry.rfind("VD_FAIL_", 0) == 0) continue;
        entries.push_back(entry);
    }
    entries.insert(entries.end(), settings.begin(), settings.end());
    return entries;
}

bool reports_memory(const std::string& err) {
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("vd: ", 0) == 0 && line.find("memory") != std::string::npos) return true;
    }
    return false;
}

// The first few lines of a run's standard error on one line, for the report.
std::string head(const std::string& text) {
    std::string first;
    std::size_t at = 0;
    for (int lines = 0; at < text.size() && lines < 3 && first.size() < 300; ++at) {
        if (text[at] != '\n') {
            first.push_back(text[at]);
        } else if (++lines < 3 && at + 1 < text.size()) {
            first += " | ";
        }
    }
    return at < text.size() ? first + " ..." : first;
}

#ifdef VD_ALLOCATION_FAILER
const char* const k_failer = VD_ALLOCATION_FAILER;
#else
const char* const k_failer = "";
#endif

// The tree, its plain run and the counted runs, the same for both modes.
struct Fixture {
    test::TempTree tree;
    test::TempTree scratch;  // the runs' directory and count files, outside the tree
    std::vector<std::string> arguments;
    Child plain;
    std::vector<Child> counted;
    std::vector<std::uint64_t> counts;  // allocations of each counted run
    bool attribute_set = false;

    Fixture() {
        if (tree.root.empty() || scratch.root.empty()) return;
        // Five directories, two with subdirectories, one of them two deep;
        // 300 files of assorted sizes and name lengths.
        int files = 0;
        for (const char* directory : {"alpha", "beta", "gamma", "delta", "epsilon"}) {
            tree.dir(directory);
            for (int i = 0; i < 50; ++i, ++files) {
                tree.sized(std::string(directory) + "/file_" + std::to_string(i) + (i % 3 != 0 ? ".txt" : ".dat"),
                           static_cast<off_t>(i) * 37);
            }
        }
        tree.dir("alpha/inner");
        tree.dir("beta/inner");
        tree.dir("beta/inner/deeper");
        for (int i = 0; files < 300; ++i, ++files) {
            tree.file((i % 2 != 0 ? "alpha/inner/n" : "beta/inner/deeper/a_rather_longer_name_") + std::to_string(i),
                      "x");
        }
        const char note[] = "kept";
        attribute_set = ::setxattr(tree.path("gamma/file_1.txt").c_str(), "user.note", note, sizeof note - 1, 0) == 0;
        arguments = {"-p", "-r", tree.root};

        std::vector<Child> plain_run(1);
        plain_run[0].environment = environment({});
        run_all(plain_run, arguments, scratch.root, 1);
        plain = plain_run[0];

        // Side by side, as the failing runs will go: the worker threads'
        // timing may change the count a little from run to run.
        counted.resize(3);
        for (std::size_t i = 0; i < counted.size(); ++i) {
            counted[i].environment = environment({std::string("LD_PRELOAD=") + k_failer,
                                                  "VD_FAIL_COUNT_FILE=" + count_file(i)});
        }
        run_all(counted, arguments, scratch.root, counted.size());
        for (std::size_t i = 0; i < counted.size(); ++i) {
            std::uint64_t count = 0;
            const int fd = ::open(count_file(i).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                if (::pread(fd, &count, sizeof count, 0) != static_cast<ssize_t>(sizeof count)) count = 0;
                ::close(fd);
            }
            counts.push_back(count);
        }
    }
    std::string count_file(std::size_t i) const { return scratch.path("count" + std::to_string(i)); }
};

const Fixture& fixture() {
    static const Fixture made;
    return made;
}

struct Mode {
    const char* name;    // VD_FAIL_MODE
    bool must_report;    // whether some run is bound to say memory ran out
};

void PrintTo(const Mode& mode, std::ostream* out) { *out << "VD_FAIL_MODE=" << mode.name; }

class Failing : public ::testing::TestWithParam<Mode> {};

TEST_P(Failing, RunEndsCleanly) {
    if (k_failer[0] == '\0') GTEST_SKIP() << "the allocation failer was not built";
    if (VD_EVERY_ALLOCATION_SANITIZED) {
        GTEST_SKIP() << "a sanitized vd keeps its own allocator, which a preloaded library cannot replace";
    }
    const Mode mode = GetParam();
    const Fixture& f = fixture();
    ASSERT_FALSE(f.tree.root.empty() || f.scratch.root.empty()) << "no temporary directory";
    const Child& plain = f.plain;
    ASSERT_TRUE(WIFEXITED(plain.status) && WEXITSTATUS(plain.status) == 0)
        << test::describe(plain.status) << "\n" << plain.err;
    ASSERT_EQ(plain.err, "");
    ASSERT_NE(plain.out.find(" 300 files"), std::string::npos) << plain.out;

    // The failer alone, failing nothing, changes nothing and counts.
    for (const Child& run : f.counted) {
        ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
            << test::describe(run.status) << "\n" << run.err;
        ASSERT_EQ(run.err, "");
        ASSERT_EQ(run.out, plain.out);
    }
    const std::uint64_t total = *std::max_element(f.counts.begin(), f.counts.end());
    ASSERT_GT(*std::min_element(f.counts.begin(), f.counts.end()), 0u) << "the failer counted nothing";

    // Past the count as well: another run may allocate a few more.
    const std::uint64_t last = total + total / 10 + 5;
    std::vector<Child> runs(last);
    for (std::uint64_t i = 0; i < last; ++i) {
        runs[i].fail_at = i + 1;
        runs[i].environment = environment({std::string("LD_PRELOAD=") + k_failer,
                                           "VD_FAIL_AT=" + std::to_string(i + 1),
                                           std::string("VD_FAIL_MODE=") + mode.name});
    }
    const std::size_t width = 2 * static_cast<std::size_t>(processors());
    const long started = test::now_ms();
    ASSERT_TRUE(run_all(runs, f.arguments, f.scratch.root, width)) << "a run could not be started";
    const long took = test::now_ms() - started;

    std::size_t listed = 0;
    std::size_t reported = 0;
    std::size_t timed_out = 0;
    std::size_t wrong = 0;
    std::map<std::string, std::size_t> signals;
    std::vector<const Child*> bad;
    for (const Child& run : runs) {
        const bool exited = run.status != -1 && WIFEXITED(run.status);
        if (run.timed_out) {
            ++timed_out;
        } else if (run.status != -1 && WIFSIGNALED(run.status)) {
            ++signals[test::describe(run.status)];
        } else if (exited && WEXITSTATUS(run.status) == 0 && run.err.empty() && run.out == plain.out) {
            ++listed;
            continue;
        } else if (exited && WEXITSTATUS(run.status) == 1 && reports_memory(run.err)) {
            ++reported;
            continue;
        } else {
            ++wrong;
        }
        bad.push_back(&run);
    }

    std::ostringstream summary;
    summary << "VD_FAIL_MODE=" << mode.name << ": " << runs.size() << " runs (allocations counted:";
    for (std::uint64_t count : f.counts) summary << " " << count;
    summary << "; attribute " << (f.attribute_set ? "set" : "refused") << "), " << width << " at a time, " << took
            << " ms: " << listed << " listed everything, " << reported << " said memory ran out";
    for (const auto& [how, count] : signals) summary << ", " << count << " ended by " << how;
    summary << ", " << timed_out << " timed out, " << wrong << " gave something else\n";
    // The first few of each way of going wrong.
    std::map<std::string, std::size_t> shown;
    for (const Child* run : bad) {
        const std::string how = run->timed_out ? std::string("timed out") : test::describe(run->status);
        if (++shown[how] > 3) continue;
        summary << "  VD_FAIL_AT=" << run->fail_at << ": " << how << ", " << run->out.size() << " of "
                << plain.out.size() << " bytes out; stderr: " << head(run->err) << "\n";
    }

    EXPECT_TRUE(bad.empty()) << summary.str();
    // Not vacuous: the preload did make allocations fail.
    if (mode.must_report) {
        EXPECT_GT(reported, 0u) << summary.str();
    }
    if (!HasFailure()) std::printf("%s", summary.str().c_str());
}

INSTANTIATE_TEST_SUITE_P(EveryAllocation, Failing, ::testing::Values(Mode{"once", false}, Mode{"onward", true}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

}  // namespace
