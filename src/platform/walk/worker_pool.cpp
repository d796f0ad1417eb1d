// The pool of one walk: its making and stopping, and the queue of its
// steps. Its workers are in pool_workers.cpp, the walk's waits in
// pool_waits.cpp. Every wait is on a condition variable whose
// predicate is read under the pool's mutex. A chunk's or a listing's end is
// made known before its worker takes that mutex to notify, so no wake-up
// is lost; the walk's other reason to stop waiting for a chunk, that no
// worker is free to run it (walk_should_help), changes only when a worker
// starts or ends a step, under the mutex, and the end notifies. Every spin
// is bounded in time and ends in that same wait: the walk's for the chunk
// it waits for, often microseconds from done; a few idle workers' for the
// next step; and any thread's for the lock.
#include "platform/walk/worker_pool.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/system/signal_set.h"
#include "platform/system/working_directory.h"
#include "platform/walk/item_info.h"

// Takes the pool's lock, which is held for a few hundred nanoseconds at a
// time: spun for a while before it is slept on, since a thread asleep on it
// costs its holder a wake-up at the unlock, and the walk's thread, the
// run's critical path, is often that holder.
void WorkerPool::lock_spinning(std::unique_lock<std::mutex>& lock) const {
    SpinDeadline deadline(tuning_.lock_spin_ns);
    do {
        if (lock.try_lock()) return;
    } while (deadline.spin());
    lock.lock();
}

WorkerPool::WorkerPool(const WalkTuning& tuning) : tuning_(tuning), pace_(tuning) {
    const WalkThreads counts = walk_threads(tuning);
    threads_ = counts.start;
    thread_limit_ = counts.most;
    watch_limit_ = counts.watching;
    running_limit_ = busy_limit_ = counts.running;
    workers_.reserve(static_cast<std::size_t>(std::max(threads_, thread_limit_)));
    walk_buffer_.first_bytes = tuning.first_read_bytes;
    walk_buffer_.full_bytes = tuning.read_buffer_bytes;
    // Swapped with the workers' own, as large: queuing a close never allocates.
    to_close_.reserve(tuning.most_to_close);
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::has_workers() {
    return threads_ > 1 && (!started_ || running_.load(std::memory_order_relaxed) > 0);
}

void WorkerPool::stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    // Emptied in place, not swapped out: the end of a run takes no memory.
    queue_.clear();
    to_close_.clear();
    lock.unlock();
    work_ready_.notify_all();
    lock.lock();
    // Each worker ends its step and then ends, seen under the lock.
    walk_waiting_ = true;
    progress_.wait(lock, [this] {
        return std::all_of(workers_.begin(), workers_.end(), [](const Worker& worker) { return worker.ended; });
    });
    walk_waiting_ = false;
    lock.unlock();
    for (Worker& worker : workers_) pthread_join(worker.thread, nullptr);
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

void WorkerPool::enqueue(const WorkPointer* works, std::size_t count, bool urgent) {
    if (count == 0) return;
    // The queue grows under the lock; without memory for it the failure
    // goes to the caller, the lock let go on the way. A work left out is
    // listed by the walk itself when it comes to it, and its chunks are run
    // by the walk.
    bool wake = false;
    {
        std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
        lock_spinning(lock);
        if (stopping_) return;
        start_workers();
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
    if (!stopping_ && busy_.load(std::memory_order_relaxed) > 0 && to_close_.size() < tuning_.most_to_close)
        to_close_.push_back(std::move(fd));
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

