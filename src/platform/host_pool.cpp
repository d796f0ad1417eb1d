// Worker threads, the queue of directories and their chunks, and the waits
// of the walk's thread. How many threads: three in four of the processors.
#include "platform/host_pool.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host_internal.h"
#include "platform/host_item_info.h"

namespace {

constexpr std::size_t k_largest_chunk = 256;
constexpr std::size_t k_smallest_chunk = 32;
// A chunk of a directory this large opens the directory for itself, so the
// threads do not all contend for one open file's reference count.
constexpr std::size_t k_private_descriptor_items = 4096;
constexpr std::size_t k_worker_stack_size = 256 * 1024;

// Shared with the worker threads; never destroyed, so that no thread can
// meet a destroyed object while the process exits.
struct Pool {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable progress;
    std::deque<WorkPointer> queue;
    std::atomic<int> live_works{0};
    std::mutex released_mutex;               ///< apart from mutex: a work may go while that is held
    std::condition_variable released;        ///< a work went
    std::atomic<int> release_waiters{0};     ///< the walk waits on released
    std::atomic<bool> main_waiting{false};  ///< the walk sleeps on progress
    bool started = false;
    std::atomic<int> running{0};             ///< worker threads made
    std::atomic<int> sleeping{0};            ///< workers asleep on work_ready
    std::atomic<int> busy{0};                ///< workers running a step
    std::atomic<uint64_t> queued{0};         ///< works queued so far: spinning workers watch it
    std::atomic<bool> memory_lost{false};    ///< a worker met a failure it could not throw
};

// One processor's pause in a spin: cheap, and kind to a sibling thread.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// How long a thread spins before it sleeps: a chunk takes tens of
// microseconds, a sleep and a wake-up cost about as much.
constexpr int k_spin_rounds = 4000;

// Made on first use, not before main: the queue's constructor allocates.
// The walk's thread uses it first, before it starts any worker.
Pool* g_pool = nullptr;

Pool& pool() {
    if (g_pool == nullptr) g_pool = make_lasting<Pool>();
    return *g_pool;
}

int g_thread_count = 0;

thread_local bool t_worker = false;

int processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? static_cast<int>(hardware) : 1;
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
    Pool& p = pool();
    for (int spin = 0; spin < k_spin_rounds; ++spin) {
        if (done()) return;
        if (p.memory_lost.load(std::memory_order_seq_cst)) host_fail_memory();
        spin_pause();
    }
    std::unique_lock<std::mutex> lock(p.mutex);
    p.main_waiting.store(true, std::memory_order_seq_cst);
    // No timed wake-up is needed: a worker stores its progress before it
    // looks at main_waiting, and the walk stores main_waiting before it
    // looks at the progress (both sequentially consistent), so one of the
    // two sees the other, and the worker's notify_progress waits for this
    // lock, which the walk gives up only inside wait().
    while (!done()) {
        // What that worker held may be what the walk waits for: the run
        // ends here, on the thread that owns the output.
        if (p.memory_lost.load(std::memory_order_seq_cst)) {
            lock.unlock();
            host_fail_memory();
        }
        p.progress.wait(lock);
    }
    p.main_waiting.store(false, std::memory_order_relaxed);
}

void run_chunk(DirectoryWork& work, std::size_t chunk) {
    if (!work.cancelled.load(std::memory_order_relaxed)) {
        const std::size_t begin = chunk * work.chunk;
        const std::size_t end = std::min(begin + work.chunk, work.item_count);
        int fd = work.directory->get();
        UniqueFd own;
        if (work.item_count >= k_private_descriptor_items) {
            own.reset(openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (own.get() >= 0) fd = own.get();
        }
        std::size_t identity = work.chunk_identities[chunk];
        for (std::size_t index = begin; index < end; ++index) {
            ItemRecord& item = work_item(work, index);
            ItemIdentity* wanted = item_may_be_directory(item) ? &work.identities[identity++] : nullptr;
            fetch_item_info(fd, work.host_path, work_name(work, index), item, wanted);
        }
    }
    // Sequentially consistent, like the walk's flag that it sleeps: either
    // the walk sees this chunk done or notify_progress sees it waiting.
    work.chunk_done[chunk].store(true, std::memory_order_seq_cst);
    work.chunks_left.fetch_sub(1, std::memory_order_acq_rel);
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
    const int asleep = p.sleeping.load(std::memory_order_seq_cst);
    const std::size_t limit = std::min<std::size_t>(count, static_cast<std::size_t>(asleep > 0 ? asleep : 0));
    for (std::size_t i = 0; i < limit; ++i) p.work_ready.notify_one();
}

// Takes the first step the queue offers, under the lock: a directory to
// list or a work with chunks left; null when there is none.
WorkPointer take_step(Pool& p, bool* to_list) {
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
                *to_list = true;
                return *it;
            }
        } else if (state == k_listed) {
            if (candidate.next_chunk.load(std::memory_order_relaxed) >= candidate.chunk_count) {
                it = p.queue.erase(it);  // every chunk handed out
                continue;
            }
            return *it;
        }
        ++it;
    }
    return nullptr;
}

void worker_loop() {
    // A worker's failed allocations are answered where they happen.
    const AllocationMayFail soft;
    t_worker = true;
    Pool& p = pool();
    for (;;) {
        WorkPointer work;
        bool to_list = false;
        {
            std::unique_lock<std::mutex> lock(p.mutex);
            for (;;) {
                work = take_step(p, &to_list);
                if (work) break;
                // Nothing now: watch for new work a little before sleeping,
                // so that a busy walk seldom pays for a wake-up.
                const uint64_t seen = p.queued.load(std::memory_order_acquire);
                lock.unlock();
                int spin = 0;
                while (spin < k_spin_rounds && p.queued.load(std::memory_order_acquire) == seen) {
                    spin_pause();
                    ++spin;
                }
                lock.lock();
                if (spin < k_spin_rounds) continue;
                work = take_step(p, &to_list);
                if (work) break;
                p.sleeping.fetch_add(1, std::memory_order_seq_cst);
                p.work_ready.wait(lock);
                p.sleeping.fetch_sub(1, std::memory_order_relaxed);
            }
        }
        // One step at a time, so that the directory the walk waits for,
        // put at the front, is served next. Sleeping workers are woken by
        // the workers, one for each step left over, not by the walk.
        p.busy.fetch_add(1, std::memory_order_relaxed);
        if (to_list) {
            list_work(*work);
            if (work->chunk_count > 1) wake_workers(1);
        } else {
            const std::size_t next = work->next_chunk.load(std::memory_order_relaxed);
            if (next + 1 < work->chunk_count) wake_workers(1);
            take_chunk(*work);
        }
        p.busy.fetch_sub(1, std::memory_order_relaxed);
        notify_progress();
    }
}

void start_workers() {
    Pool& p = pool();
    if (p.started) return;
    p.started = true;
    // Threads that cannot be made (a process limit) are done without: the
    // walk's own thread runs every step it waits for.
    const int threads = host_worker_count();
    // Workers start with the terminal signals blocked, so their handlers
    // run on the walk's thread, the one that reads keys and whose state
    // they read.
    sigset_t handled, old_mask;
    host_handled_signals(&handled);
    const bool masked = pthread_sigmask(SIG_BLOCK, &handled, &old_mask) == 0;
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
    if (masked) pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

}  // namespace

DirectoryWork::DirectoryWork() { pool().live_works.fetch_add(1, std::memory_order_relaxed); }

DirectoryWork::~DirectoryWork() {
    // Its descriptors go before it counts as gone, for whoever waits on that.
    directory.reset();
    parent.reset();
    Pool& p = pool();
    p.live_works.fetch_sub(1, std::memory_order_seq_cst);
    if (p.release_waiters.load(std::memory_order_seq_cst) > 0) {
        // Taking the lock orders this wake-up after the waiter's last check.
        { std::lock_guard<std::mutex> lock(p.released_mutex); }
        p.released.notify_all();
    }
}

int host_worker_count() {
    if (g_thread_count == 0) {
        // Not every processor: the kernel does part of the work of each call
        // on its own threads, and a reader of a pipe needs one too. With all
        // of them taken a recursive listing measured half again as long as
        // with three in four.
        const int processors = processor_count();
        int count = processors >= 4 ? processors * 3 / 4 : processors;
        // VD_THREADS caps the pool, for measurements and for shared machines.
        if (const char* text = std::getenv("VD_THREADS")) {
            char* end = nullptr;
            const long wanted = std::strtol(text, &end, 10);
            if (end != text && *end == '\0' && wanted >= 1) count = wanted < processors ? static_cast<int>(wanted) : processors;
        }
        // Under an address-space limit the threads' stacks and read buffers
        // (half a megabyte each) take at most a sixteenth of it, so that
        // they never cost a listing the memory it needs.
        struct rlimit limit;
        if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            const rlim_t affordable = limit.rlim_cur / (16 * 512 * 1024);
            if (affordable < static_cast<rlim_t>(count)) count = affordable < 1 ? 1 : static_cast<int>(affordable);
        }
        g_thread_count = count > 64 ? 64 : count;
    }
    return g_thread_count;
}

void list_work(DirectoryWork& work) {
    // Opened from its parent when that is held open: no path to resolve
    // again, and a link put in its place is not followed.
    UniqueFd opened(work.parent ? openat(work.parent->get(), work.name.c_str(),
                                         O_RDONLY | O_DIRECTORY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC)
                                : host_open_path(work.host_path, O_RDONLY | O_DIRECTORY | O_NOCTTY));
    const int open_errno = errno;
    work.parent.reset();
    struct stat status;
    try {
        std::string names;
        std::vector<ItemRecord> items;
        if (opened.get() < 0) {
            work.open_errno = open_errno;
            work.error = ERROR_PATH_NOT_FOUND;
        } else if (fstat(opened.get(), &status) != 0 || !read_directory_names(opened.get(), names, items)) {
            work.error = ERROR_PATH_NOT_FOUND;
        } else {
            work.device = status.st_dev;
            work.inode = status.st_ino;
            work.item_count = items.size();
            sort_into_blocks(names, items, work.blocks);
            // Held while the work lives: its chunks read through it and its
            // subdirectories are opened from it.
            work.directory = std::make_shared<UniqueFd>(std::move(opened));
        }
        if (work.error == NO_ERROR) {
            const std::size_t count = work.item_count;
            const std::size_t threads = static_cast<std::size_t>(host_worker_count());
            // Chunks of a few dozen items: directories read ahead keep the
            // other threads busy, and each chunk costs a hand-over. Large
            // directories need no more than a few chunks per thread.
            work.chunk = std::clamp<std::size_t>(count / (threads * 4), k_smallest_chunk, k_largest_chunk);
            work.chunk_count = (count + work.chunk - 1) / work.chunk;
            work.chunk_done.reset(new std::atomic<bool>[work.chunk_count == 0 ? 1 : work.chunk_count]);
            work.chunk_identities.reset(new uint32_t[work.chunk_count == 0 ? 1 : work.chunk_count]);
            std::size_t directories = 0;
            for (std::size_t index = 0; index < count; ++index) {
                if (index % work.chunk == 0) work.chunk_identities[index / work.chunk] = static_cast<uint32_t>(directories);
                if (item_may_be_directory(work_item(work, index))) ++directories;
            }
            work.identities.resize(directories);
        }
    } catch (const std::bad_alloc&) {
        work.error = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (work.error != NO_ERROR) {
        std::vector<ItemBlock>().swap(work.blocks);
        std::vector<ItemIdentity>().swap(work.identities);
        work.item_count = 0;
        work.chunk_count = 0;
        work.chunk_done.reset();
        work.chunk_identities.reset();
        work.directory.reset();
    }
    for (std::size_t c = 0; c < work.chunk_count; ++c) work.chunk_done[c].store(false, std::memory_order_relaxed);
    work.chunks_left.store(work.chunk_count, std::memory_order_relaxed);
    work.state.store(k_listed, std::memory_order_seq_cst);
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
        work->queued.store(true, std::memory_order_release);
    }
    p.queued.fetch_add(1, std::memory_order_seq_cst);
    // One worker is enough to start: each worker that finds more left
    // wakes the next.
    wake_workers(1);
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
    // The walk's own time is the run's critical path: it leaves chunks to
    // workers that are free to take them, and helps only when none is.
    Pool& p = pool();
    while (!work.chunk_done[chunk].load(std::memory_order_acquire)) {
        const bool worker_free = work.queued.load(std::memory_order_acquire) &&
                                 p.busy.load(std::memory_order_relaxed) < p.running.load(std::memory_order_relaxed);
        if ((!worker_free || work.next_chunk.load(std::memory_order_relaxed) <= chunk) && take_chunk(work)) continue;
        wait_for_progress([&] {
            return work.chunk_done[chunk].load(std::memory_order_acquire) ||
                   (work.next_chunk.load(std::memory_order_relaxed) < work.chunk_count &&
                    (!work.queued.load(std::memory_order_acquire) ||
                     p.busy.load(std::memory_order_relaxed) >= p.running.load(std::memory_order_relaxed)));
        });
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
        // Nobody waits for a cancelled work's chunks.
        const bool dropped = work.cancelled.load(std::memory_order_relaxed);
        it = finished || dropped ? p.queue.erase(it) : it + 1;
    }
}

int live_work_count() { return pool().live_works.load(std::memory_order_acquire); }

void wait_for_works_released(int count) {
    Pool& p = pool();
    std::unique_lock<std::mutex> lock(p.released_mutex);
    p.release_waiters.fetch_add(1, std::memory_order_seq_cst);
    // Only works that threads are still running are waited for: a listing
    // or a chunk, each of bounded length. The bound guards against a thread
    // stalled in the file system.
    p.released.wait_for(lock, std::chrono::seconds(2), [&] { return live_work_count() <= count; });
    p.release_waiters.fetch_sub(1, std::memory_order_relaxed);
}


void hand_memory_failure_to_walk() {
    if (!t_worker) return;
    Pool& p = pool();
    p.memory_lost.store(true, std::memory_order_seq_cst);
    notify_progress();
    for (;;) pause();
}
