// The worker threads of one walk's pool: made as steps come, one more for
// each step the file system held up, each taking the queue's steps until
// the pool stops. A worker allocates only inside a listing, which answers
// a failed allocation by its result.
#include "platform/walk/worker_pool.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <new>

#include <unistd.h>

#include "platform/walk/step_memory.h"
#include "platform/system/signal_set.h"
#include "platform/system/working_directory.h"
#include "platform/walk/item_info.h"

void* worker_entry(void* argument) {
    WorkerPool* pool = static_cast<WorkerPool*>(argument);
    pool->run_worker();
    return nullptr;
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
    // Its paths are all absolute: the working directory moved for a chunk
    // may stay where the chunk left it.
    declare_working_directory_unused();
    StepClock step_clock(tuning_);
    std::unique_lock<std::mutex> lock(mutex_);
    // Made, with its room, before this thread started; never moved, as the
    // room for every worker was taken when the pool was made.
    Worker& self = this_worker();
    std::vector<std::shared_ptr<UniqueFd>>& closing = self.closing;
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
                bool came = false;
                SpinDeadline deadline(tuning_.worker_spin_ns);
                do {
                    came = queued_.load(std::memory_order_relaxed) != seen;
                } while (!came && deadline.spin());
                lock_spinning(lock);
                --watching_;
                // A step came: if another took it, this one watches again.
                if (came) watched = false;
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
            self.ended = true;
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
            list_work(*work, self.buffer, threads_, tuning_, pace_.limits());
        } else {
            take_chunk(*work);
        }
        const bool more_chunks = to_list && work->chunk_count > 1;
        const std::size_t chunk_items = to_list ? 0 : work->chunk;
        // What the step held goes before the walk hears of it.
        work.reset();
        steps_ended_.fetch_add(1, std::memory_order_release);
        const StepMeasure measure = step_clock.finish(chunk_items);
        lock_spinning(lock);
        busy_.fetch_sub(1, std::memory_order_relaxed);
        if (more_chunks && wants_another_worker()) ++wake;
        // Read under the lock that the walk sets it under: a walk that looked
        // at what this step made true before this lock saw it true, and one
        // that looks after sleeps only once this wake-up can reach it.
        wake_walk = walk_waiting_;
        tell_watcher = progress_watched_;
        if (pace_.note_step(measure) && pace_.limits().pool_grows) {
            // Requests waiting on the file system are answered by more of
            // them in flight, not by more processors.
            grow_for_waiting();
            if (busy_limit_ < thread_limit_) ++busy_limit_;
        } else if (measure.measured && pace_.pace() == WalkPace::prompt) {
            busy_limit_ = running_limit_;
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
    pthread_attr_setstacksize(&attributes, tuning_.worker_stack_bytes);
    // Room for every worker was taken when the pool was made; what is its
    // own is made here, before it runs. Without memory for that, or a
    // thread, the walk goes on with the workers it has.
    bool made = workers_.size() < workers_.capacity();
    if (made) {
        workers_.emplace_back();
        Worker& worker = workers_.back();
        worker.buffer.first_bytes = tuning_.first_read_bytes;
        worker.buffer.full_bytes = tuning_.read_buffer_bytes;
        made = step_fits_in_memory([&] { worker.closing.reserve(tuning_.most_to_close); }) &&
               pthread_create(&worker.thread, &attributes, worker_entry, this) == 0;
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
