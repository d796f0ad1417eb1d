// Directory searches over the host's file system. A search reads the whole
// directory at once (getdents64 into one buffer), sorts the names, and has
// every item's metadata fetched relative to the directory descriptor by the
// worker pool, in chunks; the items are then handed out one at a time, in
// order, as soon as their chunk is done. While a walk descends in the order
// the searches deliver, the directories it will search next are read ahead.
// Everything above this file stays single-threaded.
#include "platform/host.h"
#include "platform/host_internal.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The *at forms of the extended-attribute calls (Linux 6.13) spare the
// path lookup; older kernels and C libraries fall back to the l* calls.
#ifndef SYS_listxattrat
#if defined(__x86_64__) || defined(__aarch64__)
#define SYS_listxattrat 465
#define SYS_getxattrat 464
#endif
#endif

struct XattrArgs {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
};

// One item of a directory: fixed-size, its name kept in the directory's arena.
struct ItemRecord {
    uint32_t name_offset;
    uint8_t name_length;
    uint8_t kind;        ///< d_type from the directory read
    bool present;        ///< false when the item vanished before its lstat
    uint16_t date;
    uint16_t time;
    uint32_t attributes;
    uint32_t ea_list;
    uint64_t size;
    uint64_t device;     ///< identity of a subdirectory, checked when the walk enters it
    uint64_t inode;
};

enum WorkState : int { k_queued, k_listing, k_listed };

// One directory being read: listed by one thread, its metadata fetched in
// chunks by any.
struct DirectoryWork {
    std::string host_path;
    std::atomic<int> state{k_queued};
    std::atomic<bool> cancelled{false};
    APIRET error = NO_ERROR;
    int open_errno = 0;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    std::string names;               ///< every name, each zero-terminated
    std::vector<ItemRecord> items;   ///< ascending byte order of names
    std::size_t chunk = 1;
    std::size_t chunk_count = 0;
    std::atomic<std::size_t> next_chunk{0};
    std::unique_ptr<std::atomic<bool>[]> chunk_done;
    std::atomic<std::size_t> chunks_left{0};
    DirectoryWork();
    ~DirectoryWork();
    DirectoryWork(const DirectoryWork&) = delete;
    DirectoryWork& operator=(const DirectoryWork&) = delete;
};

using WorkPointer = std::shared_ptr<DirectoryWork>;

// Shared with the worker threads; never destroyed, so that no thread can
// meet a destroyed object while the process exits.
struct Pool {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable progress;
    std::deque<WorkPointer> queue;
    std::atomic<int> live_works{0};
    std::atomic<bool> main_waiting{false};  ///< the walk sleeps on progress
    bool started = false;
    std::atomic<int> running{0};             ///< worker threads made
};

Pool* g_pool = new Pool;

Pool& pool() { return *g_pool; }

DirectoryWork::DirectoryWork() { pool().live_works.fetch_add(1, std::memory_order_relaxed); }

DirectoryWork::~DirectoryWork() {
    if (fd >= 0) close(fd);
    pool().live_works.fetch_sub(1, std::memory_order_release);
}

struct PlannedDirectory {
    std::string host_path;
    WorkPointer work;  ///< null until read ahead
};

struct Search {
    bool active = false;
    WorkPointer work;
    std::string pattern;
    bool match_all = true;
    unsigned long attribute_mask = 0;
    std::size_t next = 0;
    const FakeDirectory* fake = nullptr;
};

struct ChildIdentity {
    std::string name;
    uint64_t device;
    uint64_t inode;
};

struct Ancestor {
    std::string path;    ///< host path as searched; empty for the starting point's own ancestors
    dev_t device;
    ino_t inode;
    bool children_known = false;
    bool children_lost = false;           ///< there was no memory to keep them: none is entered
    std::vector<ChildIdentity> children;  ///< its subdirectories as its search found them, by name
};

Search* g_search = new Search;
const std::vector<FakeDirectory>* g_fake_table = nullptr;
std::vector<Ancestor>* g_ancestors = new std::vector<Ancestor>;
// The directories a depth-first walk will search next, the next one last.
std::vector<PlannedDirectory>* g_plan = new std::vector<PlannedDirectory>;
// 1 available, 0 unknown, -1 missing (ENOSYS once seen).
std::atomic<int> g_at_calls{0};

constexpr std::size_t k_read_buffer_size = 256 * 1024;
constexpr std::size_t k_largest_chunk = 256;
constexpr std::size_t k_smallest_chunk = 32;
// A chunk of a directory this large opens the directory for itself, so the
// threads do not all contend for one open file's reference count.
constexpr std::size_t k_private_descriptor_items = 4096;
constexpr std::size_t k_read_ahead_directories = 32;
constexpr std::size_t k_read_ahead_unknown = 8;
constexpr std::size_t k_read_ahead_items = 256 * 1024;
constexpr std::size_t k_worker_stack_size = 256 * 1024;

bool is_separator(char c) { return c == '\\' || c == '/'; }

uint64_t round_up_4(uint64_t value) { return (value + 3) & ~uint64_t{3}; }

struct Dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// The item's path for the l* calls, in path[PATH_MAX]: through the
// directory's descriptor when the whole path would be too long.
void item_path(int fd, const std::string& directory, const char* name, char* path) {
    const std::size_t name_length = std::strlen(name);
    if (directory.size() + 1 + name_length < PATH_MAX) {
        std::memcpy(path, directory.data(), directory.size());
        std::size_t used = directory.size();
        if (used == 0 || path[used - 1] != '/') path[used++] = '/';
        std::memcpy(path + used, name, name_length + 1);
    } else {
        std::snprintf(path, PATH_MAX, "/proc/self/fd/%d/%s", fd, name);
    }
}

long list_attributes(int fd, const std::string& directory, const char* name, char* buffer, std::size_t size,
                     char* path) {
#ifdef SYS_listxattrat
    if (g_at_calls.load(std::memory_order_relaxed) >= 0) {
        const long got = syscall(SYS_listxattrat, fd, name, AT_SYMLINK_NOFOLLOW, buffer, size);
        if (got >= 0 || errno != ENOSYS) {
            if (g_at_calls.load(std::memory_order_relaxed) == 0) g_at_calls.store(1, std::memory_order_relaxed);
            return got;
        }
        g_at_calls.store(-1, std::memory_order_relaxed);
    }
#endif
    if (path[0] == '\0') item_path(fd, directory, name, path);
    return llistxattr(path, buffer, size);
}

long attribute_value_size(int fd, const char* name, const char* attribute, const char* path) {
#ifdef SYS_getxattrat
    if (g_at_calls.load(std::memory_order_relaxed) > 0) {
        XattrArgs args{0, 0, 0};
        return syscall(SYS_getxattrat, fd, name, AT_SYMLINK_NOFOLLOW, attribute, &args, sizeof args);
    }
#endif
    (void)fd;
    (void)name;
    return lgetxattr(path, attribute, nullptr, 0);
}

// The old platform's list size: 4, plus 9 + name + value per attribute,
// each rounded up to four bytes. 4 when there are none or they cannot be read.
uint32_t ea_list_size(int fd, const std::string& directory, const char* name) {
    // Small first: the kernel allocates a buffer of the size asked for on
    // every call, and most items have no attributes at all. Fixed buffers,
    // so that fetching metadata never needs memory it might not get.
    thread_local char small[256];
    thread_local char large[XATTR_LIST_MAX];
    thread_local char path[PATH_MAX];
    path[0] = '\0';
    char* buffer = small;
    long got = list_attributes(fd, directory, name, small, sizeof small, path);
    if (got < 0 && errno == ERANGE) {
        buffer = large;
        got = list_attributes(fd, directory, name, large, sizeof large, path);
    }
    if (got <= 0) return 4;
    uint64_t total = 4;
    for (long position = 0; position < got;) {
        const char* attribute = buffer + position;
        const std::size_t length = strnlen(attribute, static_cast<std::size_t>(got - position));
        position += static_cast<long>(length) + 1;
        if (length == 0) continue;
        if (path[0] == '\0' && g_at_calls.load(std::memory_order_relaxed) <= 0) item_path(fd, directory, name, path);
        const long value = attribute_value_size(fd, name, attribute, path);
        if (value < 0) continue;  // gone or unreadable: it is not counted
        total += round_up_4(9 + length + static_cast<uint64_t>(value));
    }
    return total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
}

void fetch_metadata(int fd, DirectoryWork& work, std::size_t begin, std::size_t end) {
    for (std::size_t index = begin; index < end; ++index) {
        ItemRecord& item = work.items[index];
        const char* name = work.names.data() + item.name_offset;
        struct stat status;
        if (fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            item.present = false;
            continue;
        }
        item.present = true;
        uint32_t attributes = 0;
        // A name holding a backslash could lead the walk out of its tree.
        if (S_ISDIR(status.st_mode) && std::memchr(name, '\\', item.name_length) == nullptr)
            attributes |= FILE_DIRECTORY;
        if (!(status.st_mode & S_IWUSR)) attributes |= FILE_READONLY;
        if (name[0] == '.') attributes |= FILE_HIDDEN;
        if (S_ISREG(status.st_mode)) {
            attributes |= FILE_ARCHIVED;
        } else if (!S_ISDIR(status.st_mode) && !S_ISLNK(status.st_mode)) {
            attributes |= FILE_SYSTEM;
        }
        item.attributes = attributes;
        item.device = status.st_dev;
        item.inode = status.st_ino;
        item.size = status.st_size < 0 ? 0 : static_cast<uint64_t>(status.st_size);
        host_pack_time(status.st_mtim.tv_sec, &item.date, &item.time);
        item.ea_list = ea_list_size(fd, work.host_path, name);
    }
}

// Reads every name of the directory; false when reading fails.
bool read_names(int fd, DirectoryWork& work) {
    thread_local std::vector<char> buffer(k_read_buffer_size);
    for (;;) {
        const long got = syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        long position = 0;
        while (position < got) {
            const Dirent64* entry = reinterpret_cast<const Dirent64*>(buffer.data() + position);
            position += entry->d_reclen;
            const std::size_t length = strnlen(entry->d_name, 256);
            if (length == 0 || length > 255) continue;
            ItemRecord record{};
            record.name_offset = static_cast<uint32_t>(work.names.size());
            record.name_length = static_cast<uint8_t>(length);
            record.kind = entry->d_type;
            work.names.append(entry->d_name, length + 1);
            work.items.push_back(record);
        }
        if (work.names.size() > 0xF0000000u) return false;  // offsets are 32 bits
    }
}

// Ascending byte order of names. Each name's first eight bytes, read as one
// big-endian number (zero-filled, as a shorter name sorts first), decide
// most comparisons without touching the names.
void sort_by_name(DirectoryWork& work) {
    struct Key {
        uint64_t prefix;
        uint32_t index;
    };
    const char* names = work.names.data();
    std::vector<Key> keys(work.items.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const unsigned char* name = reinterpret_cast<const unsigned char*>(names + work.items[i].name_offset);
        uint64_t prefix = 0;
        std::size_t k = 0;
        for (; k < 8 && name[k] != 0; ++k) prefix = prefix << 8 | name[k];
        keys[i] = {prefix << (8 * (8 - k)), static_cast<uint32_t>(i)};
    }
    const std::vector<ItemRecord>& items = work.items;
    std::sort(keys.begin(), keys.end(), [names, &items](const Key& a, const Key& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return std::strcmp(names + items[a.index].name_offset, names + items[b.index].name_offset) < 0;
    });
    std::vector<ItemRecord> sorted;
    sorted.reserve(items.size());
    for (const Key& key : keys) sorted.push_back(items[key.index]);
    work.items.swap(sorted);
}

void notify_progress() {
    Pool& p = pool();
    if (!p.main_waiting.load(std::memory_order_seq_cst)) return;
    // Taking the lock orders this wake-up after the waiter's last check.
    { std::lock_guard<std::mutex> lock(p.mutex); }
    p.progress.notify_all();
}

// Waits until done() holds: spinning first, since a chunk takes tens of
// microseconds, then asleep until a worker reports progress.
template <typename Done>
void wait_for_progress(Done done) {
    for (int spin = 0; spin < 2000; ++spin) {
        if (done()) return;
        if (spin % 64 == 63) std::this_thread::yield();
    }
    Pool& p = pool();
    std::unique_lock<std::mutex> lock(p.mutex);
    p.main_waiting.store(true, std::memory_order_seq_cst);
    while (!done()) p.progress.wait_for(lock, std::chrono::milliseconds(2));
    p.main_waiting.store(false, std::memory_order_relaxed);
}

// Opens, reads and sorts the directory and prepares its chunks. Called by
// the one thread that moved the work out of the queued state.
void list_work(DirectoryWork& work) {
    work.fd = host_open_path(work.host_path, O_RDONLY | O_DIRECTORY | O_NOCTTY);
    struct stat status;
    try {
        if (work.fd < 0) {
            work.open_errno = errno;
            work.error = ERROR_PATH_NOT_FOUND;
        } else if (fstat(work.fd, &status) != 0 || !read_names(work.fd, work)) {
            work.error = ERROR_PATH_NOT_FOUND;
        } else {
            work.device = status.st_dev;
            work.inode = status.st_ino;
            sort_by_name(work);
        }
        if (work.error == NO_ERROR) {
            const std::size_t count = work.items.size();
            const std::size_t threads = static_cast<std::size_t>(host_worker_count());
            // Chunks of a few dozen items: directories read ahead keep the
            // other threads busy, and each chunk costs a hand-over. Large
            // directories need no more than a few chunks per thread.
            work.chunk = std::clamp<std::size_t>(count / (threads * 4), k_smallest_chunk, k_largest_chunk);
            work.chunk_count = (count + work.chunk - 1) / work.chunk;
            work.chunk_done.reset(new std::atomic<bool>[work.chunk_count == 0 ? 1 : work.chunk_count]);
        }
    } catch (const std::bad_alloc&) {
        work.error = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (work.error != NO_ERROR) {
        std::vector<ItemRecord>().swap(work.items);
        std::string().swap(work.names);
        work.chunk_count = 0;
        work.chunk_done.reset();
    }
    for (std::size_t c = 0; c < work.chunk_count; ++c) work.chunk_done[c].store(false, std::memory_order_relaxed);
    work.chunks_left.store(work.chunk_count, std::memory_order_relaxed);
    if (work.chunk_count == 0 && work.fd >= 0) {
        close(work.fd);
        work.fd = -1;
    }
    work.state.store(k_listed, std::memory_order_seq_cst);
}

void run_chunk(DirectoryWork& work, std::size_t chunk) {
    if (!work.cancelled.load(std::memory_order_relaxed)) {
        const std::size_t begin = chunk * work.chunk;
        const std::size_t end = std::min(begin + work.chunk, work.items.size());
        int fd = work.fd;
        int own_fd = -1;
        if (work.items.size() >= k_private_descriptor_items) {
            own_fd = openat(work.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (own_fd >= 0) fd = own_fd;
        }
        fetch_metadata(fd, work, begin, end);
        if (own_fd >= 0) close(own_fd);
    }
    // Sequentially consistent, like the walk's flag that it sleeps: either
    // the walk sees this chunk done or notify_progress sees it waiting.
    work.chunk_done[chunk].store(true, std::memory_order_seq_cst);
    if (work.chunks_left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // The last chunk: nobody reads through the descriptor any more.
        close(work.fd);
        work.fd = -1;
    }
}

// Runs one chunk of work if one is left; false when none was.
bool take_chunk(DirectoryWork& work) {
    if (work.next_chunk.load(std::memory_order_relaxed) >= work.chunk_count) return false;
    const std::size_t chunk = work.next_chunk.fetch_add(1, std::memory_order_relaxed);
    if (chunk >= work.chunk_count) return false;
    run_chunk(work, chunk);
    return true;
}

// Wakes up to count sleeping workers; each wake-up costs, so no more than
// there is work for.
void wake_workers(std::size_t count) {
    Pool& p = pool();
    const std::size_t limit = std::min<std::size_t>(count, static_cast<std::size_t>(p.running.load(std::memory_order_relaxed)));
    for (std::size_t i = 0; i < limit; ++i) p.work_ready.notify_one();
}

void worker_loop() {
    // A worker's failed allocations are answered where they happen.
    const AllocationMayFail soft;
    Pool& p = pool();
    for (;;) {
        WorkPointer work;
        bool to_list = false;
        {
            std::unique_lock<std::mutex> lock(p.mutex);
            for (;;) {
                for (auto it = p.queue.begin(); it != p.queue.end();) {
                    DirectoryWork& candidate = **it;
                    const int state = candidate.state.load(std::memory_order_acquire);
                    if (state == k_queued) {
                        if (candidate.cancelled.load(std::memory_order_relaxed)) {
                            it = p.queue.erase(it);
                            continue;
                        }
                        int expected = k_queued;
                        if (candidate.state.compare_exchange_strong(expected, k_listing)) {
                            work = *it;
                            to_list = true;
                            break;
                        }
                    } else if (state == k_listed) {
                        if (candidate.next_chunk.load(std::memory_order_relaxed) >= candidate.chunk_count) {
                            it = p.queue.erase(it);  // every chunk handed out
                            continue;
                        }
                        work = *it;
                        break;
                    }
                    ++it;
                }
                if (work) break;
                p.work_ready.wait(lock);
            }
        }
        // One step at a time, so that the directory the walk waits for,
        // put at the front, is served next.
        if (to_list) {
            list_work(*work);
            wake_workers(work->chunk_count);
        } else {
            take_chunk(*work);
        }
        notify_progress();
    }
}

// A child of fork has none of the worker threads, and one of them may have
// held the pool's lock: it starts over with a pool of its own, leaving the
// parent's searches and read-ahead untouched and unfinished.
void forget_workers_in_child() {
    g_pool = new Pool;
    g_search = new Search;
    g_plan = new std::vector<PlannedDirectory>;
}

void start_workers() {
    Pool& p = pool();
    if (p.started) return;
    p.started = true;
    static bool registered = false;
    if (!registered) {
        registered = true;
        pthread_atfork(nullptr, nullptr, forget_workers_in_child);
    }
    // Threads that cannot be made (a process limit) are done without: the
    // walk's own thread runs every step it waits for.
    const int threads = host_worker_count();
    for (int i = 1; i < threads; ++i) {
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0) break;
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        // A worker needs little stack; the default 8 MiB each would take
        // address space that a large directory's listing may need.
        pthread_attr_setstacksize(&attributes, k_worker_stack_size);
        pthread_t thread;
        const bool made = pthread_create(&thread, &attributes, [](void*) -> void* {
            worker_loop();
            return nullptr;
        }, nullptr) == 0;
        pthread_attr_destroy(&attributes);
        if (!made) break;
        ++p.running;
    }
}

bool have_workers() {
    const Pool& p = pool();
    return host_worker_count() > 1 && (!p.started || p.running.load(std::memory_order_relaxed) > 0);
}

void enqueue(const WorkPointer& work, bool urgent) {
    start_workers();
    Pool& p = pool();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (urgent) {
            auto found = std::find(p.queue.begin(), p.queue.end(), work);
            if (found != p.queue.end()) p.queue.erase(found);
            p.queue.push_front(work);
        } else {
            p.queue.push_back(work);
        }
    }
    // A directory read ahead needs one thread to list it; the one the walk
    // waits for is listed already and wants as many as it has chunks.
    wake_workers(urgent ? work->chunk_count : 1);
}

// Waits, helping, until the work is listed.
void wait_listed(DirectoryWork& work) {
    int expected = k_queued;
    if (work.state.compare_exchange_strong(expected, k_listing)) {
        list_work(work);
        return;
    }
    wait_for_progress([&] { return work.state.load(std::memory_order_acquire) == k_listed; });
}

// Waits, helping, until the chunk is done.
void wait_chunk(DirectoryWork& work, std::size_t chunk) {
    while (!work.chunk_done[chunk].load(std::memory_order_acquire)) {
        if (take_chunk(work)) continue;
        wait_for_progress([&] { return work.chunk_done[chunk].load(std::memory_order_acquire); });
    }
}

bool is_ancestor_path(const std::string& ancestor, const std::string& path) {
    if (ancestor.empty() || path.size() <= ancestor.size()) return false;
    if (path.compare(0, ancestor.size(), ancestor) != 0) return false;
    return ancestor.back() == '/' || path[ancestor.size()] == '/';
}

bool has_dot_component(const std::string& path) {
    for (std::size_t start = 0; start < path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::size_t length = end - start;
        if ((length == 1 && path[start] == '.') || (length == 2 && path[start] == '.' && path[start + 1] == '.'))
            return true;
        start = end + 1;
    }
    return false;
}

// The real directories above the starting point, so that a bind mount of
// any of them is caught too: found by going up through "..", which needs no
// path text and so works at any depth.
void seed_ancestors(const std::string& host_path) {
    g_ancestors->clear();
    int fd = host_open_path(host_path, O_PATH | O_DIRECTORY);
    struct stat here;
    if (fd < 0) return;
    if (fstat(fd, &here) != 0) {
        close(fd);
        return;
    }
    std::vector<Ancestor> found;
    for (;;) {
        const int parent = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = parent;
        struct stat status;
        if (fd < 0 || fstat(fd, &status) != 0) break;
        // The root is its own parent.
        if (status.st_dev == here.st_dev && status.st_ino == here.st_ino) break;
        found.push_back({std::string(), status.st_dev, status.st_ino, false, false, {}});
        here = status;
    }
    if (fd >= 0) close(fd);
    g_ancestors->assign(std::make_move_iterator(found.rbegin()), std::make_move_iterator(found.rend()));
}

// Whether the directory opened as host_path is still the subdirectory that
// its parent's search delivered under that name; a link put in its place
// since then would lead the walk out of its tree.
bool same_as_searched(const Ancestor& parent, const std::string& host_path, dev_t device, ino_t inode) {
    if (!parent.children_known) return true;
    const std::size_t name_start = parent.path.size() + (parent.path.back() == '/' ? 0 : 1);
    if (host_path.size() <= name_start || host_path.find('/', name_start) != std::string::npos) return true;
    if (parent.children_lost) return false;
    const char* name = host_path.c_str() + name_start;
    auto found = std::lower_bound(parent.children.begin(), parent.children.end(), name,
                                  [](const ChildIdentity& child, const char* wanted) {
                                      return std::strcmp(child.name.c_str(), wanted) < 0;
                                  });
    if (found == parent.children.end() || found->name != name) return true;  // not from that search
    return found->device == device && found->inode == inode;
}

// Keeps, for the check above, the identities of the subdirectories that
// the finished search of the innermost directory found.
void remember_children(DirectoryWork& work) {
    if (g_ancestors->empty() || g_ancestors->back().path != work.host_path) return;
    Ancestor& ancestor = g_ancestors->back();
    ancestor.children.clear();
    ancestor.children_known = true;
    try {
        for (std::size_t index = 0; index < work.items.size(); ++index) {
            const ItemRecord& item = work.items[index];
            if (item.kind != DT_DIR && item.kind != DT_UNKNOWN) continue;
            wait_chunk(work, index / work.chunk);
            if (!item.present || !(item.attributes & FILE_DIRECTORY)) continue;
            ancestor.children.push_back({std::string(work.names.data() + item.name_offset, item.name_length),
                                         item.device, item.inode});
        }
    } catch (const std::bad_alloc&) {
        // Without the identities no child can be checked, so none is entered.
        std::vector<ChildIdentity>().swap(ancestor.children);
        ancestor.children_lost = true;
    }
}

// Refused (ERROR_PATH_NOT_FOUND) when the directory is one of those the
// walk is already inside (entering it again would repeat the tree without
// end), or no longer the one its parent's search found;
// ERROR_NOT_ENOUGH_MEMORY when that could not be checked.
APIRET enter_directory(const std::string& host_path, const WorkPointer& work) {
    std::vector<Ancestor>& ancestors = *g_ancestors;
    // Below a "." or ".." the text no longer tells what lies inside what:
    // the real ancestors are found again instead.
    const bool dotted = has_dot_component(host_path);
    while (!ancestors.empty() && !ancestors.back().path.empty() &&
           (dotted || !is_ancestor_path(ancestors.back().path, host_path)))
        ancestors.pop_back();
    if (ancestors.empty() || ancestors.back().path.empty()) seed_ancestors(host_path);
    if (!ancestors.empty() && !same_as_searched(ancestors.back(), host_path, work->device, work->inode))
        return ancestors.back().children_lost ? ERROR_NOT_ENOUGH_MEMORY : ERROR_PATH_NOT_FOUND;
    for (const Ancestor& ancestor : ancestors) {
        if (ancestor.device == work->device && ancestor.inode == work->inode) return ERROR_PATH_NOT_FOUND;
    }
    ancestors.push_back({host_path, work->device, work->inode, false, false, {}});
    return NO_ERROR;
}

void cancel_plan() {
    for (PlannedDirectory& planned : *g_plan) {
        if (planned.work) planned.work->cancelled.store(true, std::memory_order_relaxed);
    }
    g_plan->clear();
}

std::size_t read_ahead_limit() {
    // Each directory read ahead holds a descriptor until its items are done.
    // Asked once: the limit is the process's, set before it starts.
    static const std::size_t directories = [] {
        struct rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return k_read_ahead_directories;
        if (limit.rlim_cur < 64) return std::size_t{0};
        return std::min<std::size_t>(k_read_ahead_directories, (limit.rlim_cur - 32) / 2);
    }();
    return directories;
}

// Takes the work read ahead for host_path, if the walk is where the plan
// said it would be; otherwise the plan is dropped.
WorkPointer planned_work(const std::string& host_path, bool* following) {
    *following = false;
    if (g_plan->empty()) return nullptr;
    if (g_plan->back().host_path != host_path) {
        cancel_plan();
        return nullptr;
    }
    *following = true;
    WorkPointer work = std::move(g_plan->back().work);
    g_plan->pop_back();
    return work;
}

// The subdirectories of the directory just searched come next in a
// depth-first walk, in the order of the search.
void extend_plan(const DirectoryWork& work, bool following) {
    std::vector<PlannedDirectory> children;
    for (const ItemRecord& item : work.items) {
        if (item.kind != DT_DIR) continue;
        const char* name = work.names.data() + item.name_offset;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (std::memchr(name, '\\', item.name_length) != nullptr) continue;
        std::string child = work.host_path;
        if (child.back() != '/') child += '/';
        child.append(name, item.name_length);
        children.push_back({std::move(child), nullptr});
    }
    g_plan->insert(g_plan->end(), std::make_move_iterator(children.rbegin()),
                   std::make_move_iterator(children.rend()));
    if (!following || !have_workers()) return;
    // Only a walk that has followed the plan once is read ahead for.
    const std::size_t limit = std::min(read_ahead_limit(), g_plan->size());
    // Memory stays bounded: few directories of unknown size at once, and
    // none more once those read ahead hold many items.
    std::size_t unknown = 0;
    std::size_t items = 0;
    for (std::size_t k = 0; k < limit; ++k) {
        const WorkPointer& work = (*g_plan)[g_plan->size() - 1 - k].work;
        if (!work) continue;
        if (work->state.load(std::memory_order_acquire) != k_listed) ++unknown;
        else items += work->items.size();
    }
    for (std::size_t k = 0; k < limit && unknown < k_read_ahead_unknown && items < k_read_ahead_items; ++k) {
        PlannedDirectory& planned = (*g_plan)[g_plan->size() - 1 - k];
        if (planned.work) continue;
        ++unknown;
        planned.work = std::make_shared<DirectoryWork>();
        planned.work->host_path = planned.host_path;
        enqueue(planned.work, false);
    }
}

// Drops the queue's hold on directories with nothing left to hand out, so
// that a finished search's memory goes at once.
void purge_queue() {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    for (auto it = p.queue.begin(); it != p.queue.end();) {
        DirectoryWork& work = **it;
        const int state = work.state.load(std::memory_order_acquire);
        const bool finished = state == k_listed && work.next_chunk.load(std::memory_order_relaxed) >= work.chunk_count;
        const bool dropped = state == k_queued && work.cancelled.load(std::memory_order_relaxed);
        it = finished || dropped ? p.queue.erase(it) : it + 1;
    }
}

void end_search() {
    Search& search = *g_search;
    search.active = false;
    search.fake = nullptr;
    search.next = 0;
    if (search.work) {
        remember_children(*search.work);
        search.work.reset();
        purge_queue();
    }
}

bool wanted(const Search& search, const char* name, uint32_t attributes) {
    const uint32_t special = attributes & (FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY);
    if ((special & search.attribute_mask) != special) return false;
    return search.match_all || fnmatch(search.pattern.c_str(), name, 0) == 0;
}

void deliver(const char* name, std::size_t length, const ItemRecord& item, FILEFINDBUF4* result) {
    result->fdateLastWrite = item.date;
    result->ftimeLastWrite = item.time;
    result->cbFile = item.size;
    result->attrFile = item.attributes;
    result->cbList = item.ea_list;
    if (length > 255) length = 255;
    result->cchName = static_cast<uint8_t>(length);
    std::memcpy(result->achName, name, length);
    result->achName[length] = '\0';
}

APIRET next_item(FILEFINDBUF4* result, unsigned long* result_count) {
    Search& search = *g_search;
    if (search.fake != nullptr) {
        if (search.next < search.fake->items.size()) {
            *result = search.fake->items[search.next++];
            if (result_count != nullptr) *result_count = 1;
            return NO_ERROR;
        }
    } else if (search.work) {
        DirectoryWork& work = *search.work;
        while (search.next < work.items.size()) {
            const std::size_t index = search.next++;
            wait_chunk(work, index / work.chunk);
            const ItemRecord& item = work.items[index];
            const char* name = work.names.data() + item.name_offset;
            if (!item.present || !wanted(search, name, item.attributes)) continue;
            deliver(name, item.name_length, item, result);
            if (result_count != nullptr) *result_count = 1;
            return NO_ERROR;
        }
    }
    // The end of a search releases all it held.
    end_search();
    if (result_count != nullptr) *result_count = 0;
    return ERROR_NO_MORE_FILES;
}

// Drops what was read ahead and waits until the threads have let go of it;
// false when nothing was read ahead.
bool release_read_ahead() {
    bool held = false;
    for (PlannedDirectory& planned : *g_plan) {
        if (!planned.work) continue;
        planned.work->cancelled.store(true, std::memory_order_relaxed);
        planned.work.reset();
        held = true;
    }
    if (!held) return false;
    purge_queue();
    Pool& p = pool();
    const int own = g_search->work ? 1 : 0;
    for (int waited = 0; waited < 2000 && p.live_works.load(std::memory_order_acquire) > own; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        purge_queue();
    }
    return true;
}

APIRET try_host_search(const std::string& directory_text) {
    std::string host_path;
    if (!host_translate_path(directory_text, &host_path)) {
        cancel_plan();
        return ERROR_PATH_NOT_FOUND;
    }
    // Times read ahead under another zone are wrong now.
    if (host_time_sync_zone()) cancel_plan();
    bool following = false;
    WorkPointer work = planned_work(host_path, &following);
    if (work) {
        wait_listed(*work);
        // A descriptor or memory limit met while reading ahead is no answer:
        // try again.
        if (work->open_errno == EMFILE || work->open_errno == ENFILE || work->error == ERROR_NOT_ENOUGH_MEMORY)
            work.reset();
    }
    if (!work) {
        work = std::make_shared<DirectoryWork>();
        work->host_path = host_path;
        work->state.store(k_listing, std::memory_order_relaxed);
        list_work(*work);
    }
    APIRET rc = work->error;
    if (rc == NO_ERROR) rc = enter_directory(host_path, work);
    if (rc != NO_ERROR) {
        work->cancelled.store(true, std::memory_order_relaxed);
        return rc == ERROR_NOT_ENOUGH_MEMORY ? rc : ERROR_PATH_NOT_FOUND;
    }
    // Entered: from here on a failed allocation only costs speed.
    try {
        if (have_workers() && work->chunk_count > 1) enqueue(work, true);
    } catch (const std::bad_alloc&) {
        // the walk's own thread runs every chunk
    }
    try {
        extend_plan(*work, following);
    } catch (const std::bad_alloc&) {
        cancel_plan();
    }
    Search& search = *g_search;
    search.active = true;
    search.work = std::move(work);
    return NO_ERROR;
}

// A directory that does not fit in memory is tried once more after what was
// read ahead is given back, so that reading ahead never costs a listing.
APIRET start_host_search(const std::string& directory_text) {
    for (int attempt = 0;; ++attempt) {
        APIRET rc;
        try {
            rc = try_host_search(directory_text);
        } catch (const std::bad_alloc&) {
            rc = ERROR_NOT_ENOUGH_MEMORY;
        }
        if (rc != ERROR_NOT_ENOUGH_MEMORY || attempt > 0 || !release_read_ahead()) return rc;
    }
}

APIRET find_first(const char* search_text, unsigned long attribute_mask, FILEFINDBUF4* result,
                  unsigned long* result_count) {
    const std::string text = search_text;
    std::size_t cut = text.size();
    while (cut > 0 && !is_separator(text[cut - 1])) --cut;
    // "C:*.*" names the current directory of C:.
    if (cut == 0 && text.size() >= 2 && text[1] == ':') cut = 2;
    const std::string directory_text = text.substr(0, cut);
    const std::string pattern = text.substr(cut);

    Search& search = *g_search;
    if (g_fake_table != nullptr) {
        // The table is keyed by the directory part without its separator.
        std::string key = directory_text;
        if (!key.empty() && is_separator(key.back())) key.pop_back();
        for (const FakeDirectory& fake : *g_fake_table) {
            if (fake.path == key) {
                search.active = true;
                search.fake = &fake;
                return next_item(result, result_count);
            }
        }
        return ERROR_PATH_NOT_FOUND;
    }

    search.pattern = pattern;
    search.match_all = pattern == "*.*" || pattern == "*" || pattern.empty();
    search.attribute_mask = attribute_mask;
    const APIRET rc = start_host_search(directory_text);
    if (rc != NO_ERROR) return rc;
    return next_item(result, result_count);
}

}  // namespace

APIRET DosFindFirst(const char* search_text, HDIR* handle, unsigned long attribute_mask, FILEFINDBUF4* result,
                    unsigned long result_length, unsigned long* result_count, unsigned long info_level) {
    (void)info_level;  // every search delivers the list size
    const AllocationMayFail soft;
    end_search();
    if (result_count != nullptr) *result_count = 0;
    if (search_text == nullptr || result == nullptr || result_length < sizeof(FILEFINDBUF4))
        return ERROR_BUFFER_OVERFLOW;
    if (handle != nullptr) *handle = HDIR_SYSTEM;

    try {
        return find_first(search_text, attribute_mask, result, result_count);
    } catch (const std::bad_alloc&) {
        end_search();
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}


APIRET DosFindNext(HDIR handle, FILEFINDBUF4* result, unsigned long result_length, unsigned long* result_count) {
    if (result_count != nullptr) *result_count = 0;
    if (handle != HDIR_SYSTEM || !g_search->active) return ERROR_INVALID_HANDLE;
    if (result == nullptr || result_length < sizeof(FILEFINDBUF4)) return ERROR_BUFFER_OVERFLOW;
    const AllocationMayFail soft;
    return next_item(result, result_count);
}

void host_use_fake_directories(const std::vector<FakeDirectory>* table) {
    end_search();
    cancel_plan();
    g_fake_table = table;
}

bool host_release_memory() { return release_read_ahead(); }

void host_search_pause() {
    // What was read ahead may be stale when the walk goes on; it is read again.
    for (PlannedDirectory& planned : *g_plan) {
        if (!planned.work) continue;
        planned.work->cancelled.store(true, std::memory_order_relaxed);
        planned.work.reset();
    }
    purge_queue();
}

int host_open_search_count() {
    // Directories read ahead for a walk that went elsewhere finish on their
    // own; wait for them so the answer does not depend on timing.
    cancel_plan();
    purge_queue();
    Pool& p = pool();
    const int own = g_search->work ? 1 : 0;
    for (int waited = 0; waited < 2000 && p.live_works.load(std::memory_order_acquire) > own; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return (g_search->active ? 1 : 0) + p.live_works.load(std::memory_order_acquire) - own;
}
