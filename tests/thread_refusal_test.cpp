// A system that refuses every thread the walk asks for (a process limit, a
// sandbox) costs the run nothing: the walk lists on its own thread what it
// would have listed with its workers, byte for byte, and says nothing.
// Only a stack limit too small for the walk needs a thread it cannot do
// without.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

struct WideTree {
    test::TempTree t;
    WideTree() {
        for (int d = 0; d < 12; ++d) {
            const std::string dir = "d" + std::to_string(d);
            t.dir(dir);
            t.dir(dir + "/inner");
            for (int f = 0; f < 40; ++f) t.file(dir + "/f" + std::to_string(f) + ".txt");
            t.file(dir + "/inner/deep.c");
        }
    }
};

void* nothing(void*) { return nullptr; }

// Whether the filter makes pthread_create fail, seen in a child process.
bool filter_refuses_threads() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!test::install_thread_refusal()) ::_exit(2);
        pthread_t thread;
        ::_exit(pthread_create(&thread, nullptr, nothing, nullptr) == EAGAIN ? 0 : 3);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ThreadsRefused, TheWalkListsEverythingOnItsOwnThread) {
    ASSERT_TRUE(filter_refuses_threads());
    WideTree tree;
    const std::vector<std::string> commands[] = {{"-p", "-r", "."}, {"-p", "-r", "-ss", ".", "*.c"}};
    for (const std::vector<std::string>& arguments : commands) {
        for (const char* threads : {"", "VD_THREADS=64"}) {
            SCOPED_TRACE(arguments.back() + " " + threads);
            test::Launch launch;
            launch.arguments = arguments;
            launch.cwd = tree.t.root;
            if (*threads != '\0') launch.environment.push_back(threads);
            const test::RunResult usual = test::launch_vd(launch).run;
            ASSERT_EQ(usual.status, 0) << usual.err;
            launch.refuse_threads = true;
            const test::RunResult refused = test::launch_vd(launch).run;
            ASSERT_NE(refused.status, 124) << "the filter could not be installed";
            EXPECT_EQ(refused.signal_number, 0);
            EXPECT_EQ(refused.status, 0);
            EXPECT_EQ(refused.err, "");
            EXPECT_EQ(refused.out, usual.out);
        }
    }
}

// Under a `ulimit -s` too small for the walk the run needs a thread for its
// stack: refused that, it lists nothing and says why, with status 1.
TEST(ThreadsRefused, NoThreadForTheWalksStackEndsTheRunBeforeAnything) {
    if (test::under_sanitizer()) GTEST_SKIP() << "a sanitizer's runtime needs more stack than this limit";
    ASSERT_TRUE(filter_refuses_threads());
    WideTree tree;
    test::Launch launch;
    launch.arguments = {"-p", "-r", "."};
    launch.cwd = tree.t.root;
    launch.stack_limit = 256 * 1024;
    const test::RunResult own_thread = test::launch_vd(launch).run;
    ASSERT_EQ(own_thread.status, 0) << own_thread.err;
    launch.refuse_threads = true;
    const test::RunResult refused = test::launch_vd(launch).run;
    ASSERT_NE(refused.status, 124) << "the filter could not be installed";
    EXPECT_EQ(refused.signal_number, 0);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "vd: cannot make a stack for the walk: " + std::string(std::strerror(EAGAIN)) + "\n");
    EXPECT_EQ(refused.out, "");
}

}  // namespace
