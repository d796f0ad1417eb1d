// The worker threads of one walk, the queue of their steps, and the waits
// of the walk's thread. Every wait is on a condition variable whose
// predicate is read under the pool's mutex; a thread that makes a
// predicate true does so before it takes that mutex to notify, so no
// wake-up can be lost. Every spin is bounded and ends in that same wait:
// the walk's for the chunk it waits for, often microseconds from done; a
// few idle workers' for the next step; and any thread's for the lock.
#include "platform/walk/worker_pool.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <new>

#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/system/allocation.h"
#include "platform/system/signal_set.h"
#include "platform/system/thread_count.h"
#include "platform/system/working_directory.h"
#include "platform/walk/item_info.h"
#include "platform/walk/step_clock.h"

namespace {

constexpr std::size_t k_worker_stack_size = 256 * 1024;
// Rounds the walk's thread spins for a chunk before it sleeps.
constexpr int k_walk_spin_rounds = 4000;
// A chunk held up by the file system that went to sleep at least once for
// every this many items waited on each item's calls, as on a share (60
// sleeps in a chunk of 128 on the benchmark's share while it is quiet, 600
// while busy); one that slept less, on a few reads, as on a cold disk (a
// sleep or two in a chunk). The time per item tells them apart less well:
// 180 µs an item on that share while it is quiet, up to 60 on a cold disk.
constexpr long k_items_per_sleep_slow = 8;
// Descriptors that may wait for a worker to close them.
constexpr std::size_t k_most_to_close = 16;
// Rounds an idle worker watches for a new step before it sleeps.
constexpr int k_worker_spin_rounds = 4000;
// Threads, the walk's included, up to which the walk takes steps of the
// queue while it waits. Measured on the benchmark tree, against waiting:
// on 2, 4 and 6 processors (2, 3 and 4 threads) a listing in 0.88, 0.93
// and 0.85 of the time, a search by name in 0.65, 0.79 and 0.89; on 8
// (6 threads) 0.93 and 1.0; on 15 (11 threads) 1.03 and 1.10.
constexpr int k_walk_helps_up_to_threads = 6;

// One processor's pause in a spin: cheap, and kind to a sibling thread.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Takes the pool's lock, which is held for a few hundred nanoseconds at a
// time: spun for a while before it is slept on, since a thread asleep on it
// costs its holder a wake-up at the unlock, and the walk's thread, the
// run's critical path, is often that holder. Measured on the benchmark
// tree: a search by name in about 0.8 of the time, a listing in 0.94.
void lock_spinning(std::unique_lock<std::mutex>& lock) {
    for (int spin = 0; spin < k_worker_spin_rounds; ++spin) {
        if (lock.try_lock()) return;
        spin_pause();
    }
    lock.lock();
}

// The pool a worker thread belongs to: a thread's own identity, for the
// failure that cannot be thrown.
thread_local WorkerPool* t_pool = nullptr;

}  // namespace

void* worker_entry(void* argument) {
    WorkerPool* pool = static_cast<WorkerPool*>(argument);
    t_pool = pool;
    pool->run_worker();
    return nullptr;
}

WorkerPool::WorkerPool()
    : threads_(host_worker_count()),
      thread_limit_(host_worker_limit()),
      watch_limit_(host_watching_workers()),
      busy_limit_(host_running_workers()) {
    workers_.reserve(static_cast<std::size_t>(std::max(threads_, thread_limit_)));
    // Swapped with the workers' own, as large: queuing a close never allocates.
    to_close_.reserve(k_most_to_close);
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::has_workers() {
    return threads_ > 1 && (!started_ || running_.load(std::memory_order_relaxed) > 0);
}

void WorkerPool::stop() {
    std::deque<WorkPointer> dropped;
    std::vector<std::shared_ptr<UniqueFd>> closing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
        closing.swap(to_close_);
    }
    closing.clear();
    work_ready_.notify_all();
    {
        // Each worker ends its step and then ends, or parks for good: told
        // apart under the lock, so that none parks after it was joined.
        std::unique_lock<std::mutex> lock(mutex_);
        walk_waiting_ = true;
        progress_.wait(lock, [this] {
            return std::all_of(workers_.begin(), workers_.end(),
                               [](const Worker& worker) { return worker.ended || worker.parked; });
        });
        walk_waiting_ = false;
    }
    for (Worker& worker : workers_) {
        // A parked worker never returns; the process ends around it.
        if (worker.parked) {
            pthread_detach(worker.thread);
        } else {
            pthread_join(worker.thread, nullptr);
        }
    }
    workers_.clear();
    running_.store(0, std::memory_order_relaxed);
}

// The first step the queue offers, under the lock: a directory to list or
// a work with chunks left; null when there is none.
WorkPointer WorkerPool::take_step(bool* to_list) {
    for (auto it = queue_.begin(); it != queue_.end();) {
        DirectoryWork& candidate = **it;
        const int state = candidate.state.load(std::memory_order_acquire);
        if (candidate.cancelled.load(std::memory_order_relaxed) && state != k_listing) {
            it = queue_.erase(it);
            continue;
        }
        if (state == k_queued) {
            int expected = k_queued;
            if (candidate.state.compare_exchange_strong(expected, k_listing)) {
                *to_list = true;
                return *it;
            }
        } else if (state == k_listed) {
            if (chunks_all_taken(candidate)) {
                it = queue_.erase(it);  // every chunk handed out
                continue;
            }
            return *it;
        }
        ++it;
    }
    return nullptr;
}

// Whether the queue offers a step take_step would hand out, under the lock.
bool WorkerPool::has_step() const {
    for (const WorkPointer& work : queue_) {
        if (work->cancelled.load(std::memory_order_relaxed)) continue;
        const int state = work->state.load(std::memory_order_acquire);
        if (state == k_queued || (state == k_listed && !chunks_all_taken(*work))) return true;
    }
    return false;
}

// Requests waiting on a file system are answered by more of them in
// flight, not by more processors: a worker whose step mostly waited starts
// one more, up to the limit, one at a time. Under the lock.
void WorkerPool::grow_for_waiting() {
    if (growing_ || stopping_ || running_.load(std::memory_order_relaxed) + 1 >= thread_limit_) return;
    growing_ = true;
    start_worker();
    growing_ = false;
}

void WorkerPool::run_worker() {
    // A failed allocation on a worker is thrown, and answered at the end of
    // its step.
    const AllocationMayFail soft;
    // Its paths are all absolute: the working directory moved for a chunk
    // may stay where the chunk left it.
    declare_working_directory_unused();
    StepClock step_clock;
    std::vector<std::shared_ptr<UniqueFd>> closing;
    closing.reserve(k_most_to_close);
    std::unique_lock<std::mutex> lock(mutex_);
    // Wake-ups decided under the lock and given after it, so that the one
    // woken does not wait for the lock in its turn.
    bool wake_walk = false;
    bool tell_watcher = false;
    std::size_t wake = 0;
    auto give_wake_ups = [&] {
        if (wake_walk) progress_.notify_all();
        for (; wake > 0; --wake) work_ready_.notify_one();
        // The descriptor outlives the workers; a full counter is readable
        // still.
        if (tell_watcher) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = write(progress_fd_.get(), &one, sizeof one);
        }
        wake_walk = false;
        tell_watcher = false;
    };
    for (;;) {
        WorkPointer work;
        bool to_list = false;
        bool watched = false;
        while (!stopping_ && !(work = take_step(&to_list))) {
            // A walk that is busy queues the next step within microseconds:
            // a worker that watches a little takes it without a wake-up. The
            // spin is bounded and ends in the same wait as ever; a worker
            // that watched once and found nothing sleeps, and no more than a
            // few watch at once, since more only take processors from those
            // with steps and crowd the lock when one comes.
            if (!watched && watching_ < watch_limit_) {
                watched = true;
                ++watching_;
                const uint64_t seen = queued_.load(std::memory_order_relaxed);
                lock.unlock();
                give_wake_ups();
                int spin = 0;
                while (spin < k_worker_spin_rounds && queued_.load(std::memory_order_relaxed) == seen) {
                    spin_pause();
                    ++spin;
                }
                lock_spinning(lock);
                --watching_;
                // A step came: if another took it, this one watches again.
                if (spin < k_worker_spin_rounds) watched = false;
                continue;
            }
            if (wake_walk || tell_watcher || wake > 0) {
                lock.unlock();
                give_wake_ups();
                lock.lock();
                continue;
            }
            ++sleeping_;
            work_ready_.wait(lock);
            --sleeping_;
            watched = false;
        }
        if (stopping_) {
            this_worker().ended = true;
            lock.unlock();
            give_wake_ups();
            progress_.notify_all();
            return;
        }
        busy_.fetch_add(1, std::memory_order_relaxed);
        // Sleeping workers are woken by the workers, one for each step left
        // over while none watches, not by the walk.
        if (wants_another_worker()) ++wake;
        closing.swap(to_close_);
        lock.unlock();
        give_wake_ups();
        closing.clear();
        step_clock.start();
        // A listing answers a failed allocation itself, by the work's
        // result, and a chunk allocates nothing.
        if (to_list) {
            list_work(*work, threads_, pace());
        } else {
            take_chunk(*work);
        }
        const bool more_chunks = to_list && work->chunk_count > 1;
        const std::size_t chunk_items = to_list ? 0 : work->chunk;
        // What the step held goes before the walk hears of it.
        work.reset();
        steps_ended_.fetch_add(1, std::memory_order_release);
        const bool held_up = step_clock.held_up_by_file_system();
        lock_spinning(lock);
        busy_.fetch_sub(1, std::memory_order_relaxed);
        if (more_chunks && wants_another_worker()) ++wake;
        // Read under the lock that the walk sets it under: a walk that looked
        // at what this step made true before this lock saw it true, and one
        // that looks after sleeps only once this wake-up can reach it.
        wake_walk = walk_waiting_;
        tell_watcher = progress_watched_;
        if (held_up) {
            // How often a chunk slept tells a share from a cold disk.
            if (chunk_items > 0) {
                const bool slow_items =
                    step_clock.last_step_sleeps * k_items_per_sleep_slow >= static_cast<long>(chunk_items);
                pace_.store(static_cast<int>(slow_items ? FileSystemPace::slow_items : FileSystemPace::slow_reads),
                            std::memory_order_relaxed);
            }
            file_system_waits_.store(true, std::memory_order_relaxed);
            grow_for_waiting();
            // Steps that wait for the file system leave the processors free.
            if (busy_limit_ < thread_limit_) ++busy_limit_;
        }
    }
}

// The calling worker's entry, under the lock: the one that made it held
// the lock until its thread was known.
WorkerPool::Worker& WorkerPool::this_worker() {
    for (Worker& worker : workers_) {
        if (pthread_equal(worker.thread, pthread_self())) return worker;
    }
    // Not reached: every worker is in the list from before it runs.
    std::abort();
}

// One more worker, under the lock; false when it cannot be made (a process
// limit): the walk's own thread runs every step it waits for.
bool WorkerPool::start_worker() {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    // A worker needs little stack; the default 8 MiB each would take
    // address space that a large directory's listing may need.
    pthread_attr_setstacksize(&attributes, k_worker_stack_size);
    // Room for every worker was taken when the pool was made.
    bool made = workers_.size() < workers_.capacity();
    if (made) {
        workers_.emplace_back();
        made = pthread_create(&workers_.back().thread, &attributes, worker_entry, this) == 0;
        if (!made) workers_.pop_back();
    }
    pthread_attr_destroy(&attributes);
    if (made) running_.fetch_add(1, std::memory_order_relaxed);
    return made;
}

// Under the lock.
void WorkerPool::start_workers() {
    if (started_) return;
    started_ = true;
    // Workers start with the terminal signals blocked, so their handlers
    // run on the walk's thread, the one that reads keys and whose state
    // they read; the workers they start inherit that.
    sigset_t handled, old_mask;
    host_handled_signals(&handled);
    const bool masked = pthread_sigmask(SIG_BLOCK, &handled, &old_mask) == 0;
    // No more at first than may run at once; the rest when they may.
    const int first = std::min(threads_ - 1, busy_limit_);
    for (int made = 0; made < first && start_worker(); ++made) continue;
    if (masked) pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

void WorkerPool::enqueue(const WorkPointer* works, std::size_t count, bool urgent) {
    if (count == 0) return;
    // The queue grows under the lock: a failed allocation there is thrown
    // and answered here, never by giving back what is read ahead, which
    // takes this lock. A work left out is listed by the walk itself when it
    // comes to it, and its chunks are run by the walk.
    const AllocationMayFail soft;
    bool wake = false;
    {
        std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
        lock_spinning(lock);
        if (stopping_) return;
        start_workers();
        try {
            for (std::size_t k = 0; k < count; ++k) {
                const WorkPointer& work = works[k];
                if (urgent) {
                    auto found = std::find(queue_.begin(), queue_.end(), work);
                    if (found != queue_.end()) queue_.erase(found);
                    queue_.push_front(work);
                } else {
                    queue_.push_back(work);
                }
                work->queued.store(true, std::memory_order_release);
            }
        } catch (const std::bad_alloc&) {
        }
        queued_.fetch_add(1, std::memory_order_relaxed);
        // One worker is enough to start, and none while one watches: each
        // worker that finds more left wakes the next.
        wake = watching_ == 0 && sleeping_ > 0 && busy_.load(std::memory_order_relaxed) < busy_limit_;
    }
    // Given after the unlock, so that the one woken does not wait for the
    // lock and the walk then pay for waking it twice.
    if (wake) work_ready_.notify_one();
}

void WorkerPool::request_read_ahead(const std::vector<WorkPointer>& works) {
    enqueue(works.data(), works.size(), false);
}

void WorkerPool::request_items(const WorkPointer& work) {
    if (has_workers() && work->chunk_count > 1) enqueue(&work, 1, true);
}

// With few threads, a walk that waits leaves idle a processor the run
// cannot spare: it takes the queue's next steps itself (a directory read
// ahead to list, a chunk of one) until what it waits for is done. With
// more, its own time is the run's critical path and the workers take them;
// where the file system makes calls wait, a step would hold it up for
// longer than what it waits for.
template <typename Done>
void WorkerPool::help_while_waiting(Done done) {
    if (threads_ > k_walk_helps_up_to_threads || file_system_waits_.load(std::memory_order_relaxed)) return;
    while (!done()) {
        WorkPointer step;
        bool to_list = false;
        {
            // A worker that holds the lock is handing out steps itself.
            std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
            if (!lock.try_lock()) return;
            step = take_step(&to_list);
        }
        if (!step) return;
        if (to_list) {
            list_work(*step, threads_, pace());
        } else {
            take_chunk(*step);
        }
        const bool more_chunks = to_list && step->chunk_count > 1;
        step.reset();
        // The plan looks again only once a step has ended.
        steps_ended_.fetch_add(1, std::memory_order_release);
        if (more_chunks) {
            std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
            lock_spinning(lock);
            const bool wake = wants_another_worker();
            lock.unlock();
            if (wake) work_ready_.notify_one();
        }
    }
}

// Waits until done() holds: a short spin, then asleep until a step ends.
template <typename Done>
void WorkerPool::wait_for(Done done) {
    help_while_waiting(done);
    for (int spin = 0; spin < k_walk_spin_rounds; ++spin) {
        if (done()) return;
        spin_pause();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done()) {
        // What that worker held may be what the walk waits for: the
        // search in progress fails as out of memory.
        if (memory_lost_) throw std::bad_alloc();
        walk_waiting_ = true;
        progress_.wait(lock);
    }
    walk_waiting_ = false;
}

// The walk's own time is the run's critical path: it leaves chunks to
// workers that are free to take them, and runs one itself only when none
// is, or when the chunk it waits for has not been handed out yet.
bool WorkerPool::walk_should_help(const DirectoryWork& work, std::size_t chunk) {
    if (chunks_all_taken(work)) return false;
    const bool worker_free = work.queued.load(std::memory_order_acquire) &&
                             busy_.load(std::memory_order_relaxed) < running_.load(std::memory_order_relaxed);
    return !worker_free || work.next_chunk.load(std::memory_order_relaxed) <= chunk;
}

void WorkerPool::wait_listed(DirectoryWork& work) {
    int expected = k_queued;
    if (work.state.compare_exchange_strong(expected, k_listing)) {
        list_work(work, threads_, pace());
        return;
    }
    wait_for([&] { return work.state.load(std::memory_order_acquire) == k_listed; });
}

void WorkerPool::wait_item(DirectoryWork& work, std::size_t index) {
    const std::size_t chunk = index / work.chunk;
    while (!work.chunk_done[chunk].load(std::memory_order_acquire)) {
        if (walk_should_help(work, chunk) && take_chunk(work)) continue;
        wait_for([&] {
            return work.chunk_done[chunk].load(std::memory_order_acquire) || walk_should_help(work, chunk);
        });
    }
}

void WorkerPool::drop_finished(bool now) {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    // A worker that holds the lock is taking a step: it drops them as it
    // passes, and the walk need not wait for it.
    if (now) {
        lock.lock();
    } else if (!lock.try_lock()) {
        return;
    }
    for (auto it = queue_.begin(); it != queue_.end();) {
        DirectoryWork& work = **it;
        const int state = work.state.load(std::memory_order_acquire);
        const bool finished = state == k_listed && chunks_all_taken(work);
        // Nobody waits for a cancelled work's chunks.
        const bool dropped = work.cancelled.load(std::memory_order_relaxed);
        it = finished || dropped ? queue_.erase(it) : it + 1;
    }
}

void WorkerPool::close_later(std::shared_ptr<UniqueFd> fd) {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    lock_spinning(lock);
    // A busy worker takes them at its next step; with none, or with many
    // waiting (each may hold a descriptor), it goes now, after the unlock.
    if (!stopping_ && busy_.load(std::memory_order_relaxed) > 0 && to_close_.size() < k_most_to_close)
        to_close_.push_back(std::move(fd));
}

void WorkerPool::wait_workers_idle() {
    // Let go of when this returns, after the lock: the caller wants every
    // descriptor the pool holds back.
    std::vector<std::shared_ptr<UniqueFd>> closing;
    closing.reserve(k_most_to_close);
    std::unique_lock<std::mutex> lock(mutex_);
    closing.swap(to_close_);
    // busy_ changes only under the lock, once a step has let go of its work.
    while (busy_.load(std::memory_order_relaxed) > 0) {
        // A parked worker stays busy for good, holding what it held: the
        // search fails as out of memory instead of waiting for it.
        if (memory_lost_) {
            walk_waiting_ = false;
            throw std::bad_alloc();
        }
        walk_waiting_ = true;
        progress_.wait(lock);
    }
    walk_waiting_ = false;
}

int WorkerPool::watch_progress(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (on && progress_fd_.get() < 0) progress_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    progress_watched_ = on && progress_fd_.get() >= 0;
    return progress_watched_ ? progress_fd_.get() : -1;
}

void WorkerPool::clear_progress() {
    uint64_t count = 0;
    if (progress_fd_.get() >= 0) {
        [[maybe_unused]] const ssize_t got = read(progress_fd_.get(), &count, sizeof count);
    }
}

void pool_hand_memory_failure() {
    WorkerPool* pool = t_pool;
    if (pool == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(pool->mutex_);
        pool->memory_lost_ = true;
        pool->this_worker().parked = true;
        pool->progress_.notify_all();
    }
    for (;;) pause();
}
