// Worker threads, the queue of directory works and their chunks, and the
// waits of the walk's thread, with the one rule for when it helps.
#include "platform/host_pool.h"

#include <algorithm>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>

#include <pthread.h>
#include <unistd.h>

#include "platform/host_internal.h"
#include "platform/host_item_info.h"
#include "platform/host_thread_count.h"
#include "platform/host_work.h"

namespace {

constexpr std::size_t k_worker_stack_size = 256 * 1024;

// Shared with the worker threads; never destroyed, so that no thread can
// meet a destroyed object while the process exits.
struct Pool {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable progress;
    std::deque<WorkPointer> queue;
    std::atomic<bool> main_waiting{false};  ///< the walk sleeps on progress
    bool started = false;
    std::atomic<int> running{0};             ///< worker threads made
    std::atomic<int> sleeping{0};            ///< workers asleep on work_ready
    std::atomic<int> busy{0};                ///< workers running a step
    std::atomic<uint64_t> queued{0};         ///< works queued so far: spinning workers watch it
    std::atomic<bool> memory_lost{false};    ///< a worker met a failure it could not throw
    std::atomic<bool> growing{false};        ///< a worker is starting another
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

thread_local bool t_worker = false;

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
            if (chunks_all_taken(candidate)) {
                it = p.queue.erase(it);  // every chunk handed out
                continue;
            }
            return *it;
        }
        ++it;
    }
    return nullptr;
}

bool start_worker();

// Requests waiting on a file system are answered by more of them in
// flight, not by more processors: a worker whose step mostly waited starts
// one more, up to the limit, one at a time.
void grow_for_waiting() {
    Pool& p = pool();
    if (p.running.load(std::memory_order_relaxed) + 1 >= host_worker_limit()) return;
    if (p.growing.exchange(true, std::memory_order_acq_rel)) return;
    start_worker();
    p.growing.store(false, std::memory_order_release);
}

void worker_loop() {
    // A worker's failed allocations are answered where they happen.
    const AllocationMayFail soft;
    t_worker = true;
    // Its paths are all absolute: the working directory moved for a chunk
    // may stay where the chunk left it.
    declare_working_directory_unused();
    Pool& p = pool();
    StepClock step_clock;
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
        step_clock.start();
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
        if (step_clock.held_up_by_file_system()) grow_for_waiting();
    }
}

// One more worker; false when it cannot be made (a process limit): the
// walk's own thread runs every step it waits for.
bool start_worker() {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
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
    if (made) pool().running.fetch_add(1, std::memory_order_relaxed);
    return made;
}

void start_workers() {
    Pool& p = pool();
    if (p.started) return;
    p.started = true;
    // Workers start with the terminal signals blocked, so their handlers
    // run on the walk's thread, the one that reads keys and whose state
    // they read; the workers they start inherit that.
    sigset_t handled, old_mask;
    host_handled_signals(&handled);
    const bool masked = pthread_sigmask(SIG_BLOCK, &handled, &old_mask) == 0;
    for (int made = 1; made < host_worker_count() && start_worker(); ++made) continue;
    if (masked) pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

}  // namespace

bool have_workers() {
    const Pool& p = pool();
    return host_worker_count() > 1 && (!p.started || p.running.load(std::memory_order_relaxed) > 0);
}

namespace {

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

// The walk's own time is the run's critical path: it leaves chunks to
// workers that are free to take them, and runs one itself only when none
// is, or when the chunk it waits for has not been handed out yet.
bool walk_should_help(const DirectoryWork& work, std::size_t chunk) {
    if (chunks_all_taken(work)) return false;
    const Pool& p = pool();
    const bool worker_free = work.queued.load(std::memory_order_acquire) &&
                             p.busy.load(std::memory_order_relaxed) < p.running.load(std::memory_order_relaxed);
    return !worker_free || work.next_chunk.load(std::memory_order_relaxed) <= chunk;
}

}  // namespace

void request_read_ahead(const WorkPointer& work) { enqueue(work, false); }

void request_items(const WorkPointer& work) {
    if (have_workers() && work->chunk_count > 1) enqueue(work, true);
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

void wait_item(DirectoryWork& work, std::size_t index) {
    const std::size_t chunk = index / work.chunk;
    while (!work.chunk_done[chunk].load(std::memory_order_acquire)) {
        if (walk_should_help(work, chunk) && take_chunk(work)) continue;
        wait_for_progress([&] {
            return work.chunk_done[chunk].load(std::memory_order_acquire) || walk_should_help(work, chunk);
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
        const bool finished = state == k_listed && chunks_all_taken(work);
        // Nobody waits for a cancelled work's chunks.
        const bool dropped = work.cancelled.load(std::memory_order_relaxed);
        it = finished || dropped ? p.queue.erase(it) : it + 1;
    }
}

void hand_memory_failure_to_walk() {
    if (!t_worker) return;
    Pool& p = pool();
    p.memory_lost.store(true, std::memory_order_seq_cst);
    notify_progress();
    for (;;) pause();
}
