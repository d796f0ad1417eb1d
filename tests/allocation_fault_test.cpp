// Failed allocations made to happen where the walk cannot see them coming:
// while a key is waited for and the walk reads ahead, and on a worker that
// cannot throw. Whatever fails, the walk lists what it can, answers the rest
// as out of memory, and ends; it never hangs. Each case runs in a child
// process with a time limit, so a hang is a failure, not a stuck suite.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/host.h"
#include "platform/walk/thread_count.h"
#include "platform/walk/directory_reader.h"
#include "forwarding_reader.h"
#include "test_support.h"

namespace {

// Every this many allocations on this thread fails once; 0: none does.
thread_local long t_fail_every = 0;
thread_local long t_allocations = 0;
thread_local long t_failed = 0;

bool should_fail() {
    if (t_fail_every == 0) return false;
    if (++t_allocations % t_fail_every != 0) return false;
    ++t_failed;
    return true;
}

}  // namespace

// The test binary links its calls of operator new through these (the
// link option --wrap, given to it alone): as the library's own, but a
// failure can be made to happen. The program's binary calls the standard
// one, and a sanitizer's runtime keeps its own underneath.
extern "C" {
void* __real__Znwm(std::size_t size);
void* __real__Znam(std::size_t size);

// A failure made to happen runs the new-handler, as a real one does, and
// the allocation is tried again.
static void fail_while_asked() {
    while (should_fail()) {
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}
void* __wrap__Znwm(std::size_t size) {
    fail_while_asked();
    return __real__Znwm(size);
}
void* __wrap__Znam(std::size_t size) {
    fail_while_asked();
    return __real__Znam(size);
}
void* __wrap__ZnwmRKSt9nothrow_t(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return __wrap__Znwm(size);
    } catch (...) {
        return nullptr;
    }
}
void* __wrap__ZnamRKSt9nothrow_t(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return __wrap__Znam(size);
    } catch (...) {
        return nullptr;
    }
}
}

namespace {

constexpr int k_child_seconds = 30;

// Runs body in a child process with a time limit; its exit status, or 128
// plus the signal that ended it (SIGALRM: it hung).
int in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(k_child_seconds);
        ::_exit(body());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

std::string system_path(const std::string& host_path) {
    std::string text = "C:" + host_path;
    for (char& c : text) c = c == '/' ? '\\' : c;
    return text;
}

// The names of one directory's search, as the driver gathers them before
// it prints: "name" per item; "!<code>" when the search failed.
std::vector<std::string> search_all(HostWalk& walk, const std::string& text, std::vector<std::string>& seen) {
    FILEFINDBUF4 found;
    unsigned long count = 1;
    HDIR handle = walk.handle();
    std::vector<std::string> subdirectories;
    APIRET rc = DosFindFirst((text + "\\*.*").c_str(), &handle, 0, &found, sizeof found, &count, FIL_QUERYEASIZE);
    if (rc != NO_ERROR && rc != ERROR_NO_MORE_FILES) seen.push_back("!" + std::to_string(rc));
    while (rc == NO_ERROR) {
        const std::string name = found.achName;
        if (name != "." && name != "..") {
            seen.push_back(name);
            if (found.attrFile & FILE_DIRECTORY) subdirectories.push_back(name);
        }
        count = 1;
        rc = DosFindNext(handle, &found, sizeof found, &count);
    }
    return subdirectories;
}

void walk_all(HostWalk& walk, const std::string& text, std::vector<std::string>& seen);

// Then each subdirectory, depth first: "dir/" and its whole listing.
void descend(HostWalk& walk, const std::string& text, const std::vector<std::string>& subdirectories,
             std::vector<std::string>& seen) {
    for (const std::string& name : subdirectories) {
        seen.push_back(name + "/");
        walk.enter_next();
        walk_all(walk, text + "\\" + name, seen);
        walk.leave();
    }
}

void walk_all(HostWalk& walk, const std::string& text, std::vector<std::string>& seen) {
    descend(walk, text, search_all(walk, text, seen), seen);
}

// Reads the host's directories, a worker slowly: what a listing makes
// known is read ahead a step at a time while the walk waits.
class SlowReader final : public test::ForwardingReader {
public:
    explicit SlowReader(std::thread::id walk) : ForwardingReader(host_directory_reader()), walk_(walk) {}
    bool read_names(int fd, ReadBuffer& buffer, std::string& names, std::vector<ItemRecord>& items) const override {
        if (std::this_thread::get_id() != walk_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return inner().read_names(fd, buffer, names, items);
    }

private:
    const std::thread::id walk_;
};

// A chain of directories, each known only once the one above it is read,
// with a file and a directory beside each.
struct ChainTree {
    test::TempTree t;
    ChainTree() {
        std::string path = "top";
        t.dir(path);
        for (int level = 0; level < 40; ++level) {
            t.file(path + "/file");
            t.dir(path + "/beside");
            t.file(path + "/beside/inner");
            path += "/c" + std::to_string(level);
            t.dir(path);
        }
    }
    std::string top() const { return system_path(t.path("top")); }
};

std::vector<std::string> whole_listing(const ChainTree& tree, const DirectoryReader& reader) {
    HostWalk walk(nullptr, nullptr, reader);
    std::vector<std::string> seen;
    walk_all(walk, tree.top(), seen);
    walk.leave();
    return seen;
}

// While a key is waited for, the walk reads ahead on the thread that
// waits. Every allocation of that reading ahead may fail, one in every few
// or all of them, on the queue's growth under its lock as anywhere else:
// the wait still ends when the key comes, nothing is lost for it, and the
// walk then lists the whole tree.
TEST(AllocationFault, ReadingAheadWhileAKeyIsAwaitedMayFailAnywhere) {
    if (host_walk_threads(k_walk_tuning).start < 2) GTEST_SKIP() << "one thread: nothing is read ahead";
    ChainTree tree;
    const SlowReader reader(std::this_thread::get_id());
    const std::vector<std::string> expected = whole_listing(tree, reader);
    ASSERT_EQ(expected.size(), 40u * 6);
    for (long every : {1L, 2L, 3L, 5L, 7L, 11L}) {
        const int status = in_child([&] {
            int keys[2];
            if (::pipe(keys) != 0) return 2;
            long failed = 0;
            std::vector<std::string> seen;
            {
                HostWalk walk(nullptr, nullptr, reader);
                // The start is searched, and its children read ahead, before
                // the wait: the pager waits once a directory is gathered.
                const std::vector<std::string> subdirectories = search_all(walk, tree.top(), seen);
                std::thread user([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    if (::write(keys[1], "y", 1) != 1) std::abort();
                });
                t_fail_every = every;
                const bool readable = walk.wait_readable(keys[0]);
                t_fail_every = 0;
                failed = t_failed;
                user.join();
                if (!readable) return 4;
                descend(walk, tree.top(), subdirectories, seen);
                walk.leave();
            }
            if (failed == 0) return 5;
            return seen == expected ? 0 : 6;
        });
        // 5: no allocation was made to fail, 6: the listing lost something,
        // 142: it hung.
        EXPECT_EQ(status, 0) << "one allocation in " << every << " failed";
    }
}

// Reads the host's directories, but a worker's listing always runs out of
// memory, and the directory "z" cannot be opened for want of descriptors,
// from its parent or by path: the walk then waits for the workers to give
// theirs back.
class ShortReader final : public test::ForwardingReader {
public:
    explicit ShortReader(std::thread::id walk) : ForwardingReader(host_directory_reader()), walk_(walk) {}
    int open_child(int parent, const char* name) const override {
        if (std::string(name) == "z") {
            errno = EMFILE;
            return -1;
        }
        return inner().open_child(parent, name);
    }
    int open_path(const std::string& host_path) const override {
        if (host_path.ends_with("/z")) {
            errno = EMFILE;
            return -1;
        }
        return inner().open_path(host_path);
    }
    bool read_names(int fd, ReadBuffer& buffer, std::string& names, std::vector<ItemRecord>& items) const override {
        if (std::this_thread::get_id() != walk_) {
            short_.fetch_add(1);
            throw std::bad_alloc();
        }
        // The walk lists nothing but the start before a worker has tried,
        // however busy the machine.
        if (listed_by_walk_++ > 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (short_.load() == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return inner().read_names(fd, buffer, names, items);
    }
    int short_listings() const { return short_.load(); }

private:
    const std::thread::id walk_;
    mutable std::atomic<int> short_{0};
    mutable std::atomic<int> listed_by_walk_{0};
};

// A worker's listing that runs out of memory is that step's result, not the
// walk's end: the walk lists the directory itself when it comes to it, and
// the whole tree is listed but "z", which is out of descriptors, without a
// hang.
TEST(AllocationFault, AWorkerShortOfMemoryCostsTheListingNothing) {
    if (host_walk_threads(k_walk_tuning).start < 2) GTEST_SKIP() << "one thread: no worker lists anything";
    test::TempTree t;
    t.dir("top");
    for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "z"}) {
        t.dir(std::string("top/") + name);
        t.file(std::string("top/") + name + "/inner");
    }
    const int status = in_child([&] {
        const ShortReader reader(std::this_thread::get_id());
        std::vector<std::string> seen;
        {
            HostWalk walk(nullptr, nullptr, reader);
            walk_all(walk, system_path(t.path("top")), seen);
            walk.leave();
        }
        if (reader.short_listings() == 0) return 2;
        std::vector<std::string> expected;
        for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "z"}) expected.push_back(name);
        for (const char* name : {"a", "b", "c", "d", "e", "f", "g"}) {
            expected.push_back(std::string(name) + "/");
            expected.push_back("inner");
        }
        expected.push_back("z/");
        expected.push_back("!" + std::to_string(ERROR_TOO_MANY_OPEN_FILES));
        return seen == expected ? 0 : 3;
    });
    // 2: no worker listed a directory, 3: the listing lost something or
    // "z" was not answered as out of descriptors, 142: the walk hung.
    EXPECT_EQ(status, 0);
}

}  // namespace
