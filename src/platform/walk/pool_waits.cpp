// The walk's waits on its pool: for a directory to be listed, for an
// item's metadata, for the workers to be idle. It helps while it waits when
// threads are few, spins a while, then sleeps until a step ends.
#include "platform/walk/worker_pool.h"

// With few threads, a walk that waits leaves idle a processor the run
// cannot spare: it takes the queue's next steps itself (a directory read
// ahead to list, a chunk of one) until what it waits for is done. With
// more, its own time is the run's critical path and the workers take them;
// where the file system makes calls wait, a step would hold it up for
// longer than what it waits for.
template <typename Done>
void WorkerPool::help_while_waiting(Done done) {
    if (threads_ > tuning_.walk_helps_up_to_threads || !pace_.limits().walk_helps) return;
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
            list_work(*step, walk_buffer_, threads_, tuning_, pace_.limits());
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
    SpinDeadline deadline(tuning_.walk_spin_ns);
    do {
        if (done()) return;
    } while (deadline.spin());
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done()) {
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
        list_work(work, walk_buffer_, threads_, tuning_, pace_.limits());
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

void WorkerPool::wait_workers_idle() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The caller wants every descriptor the pool holds back: closed here,
    // under the lock, which takes no memory to hand them out of it.
    to_close_.clear();
    // busy_ changes only under the lock, once a step has let go of its work.
    while (busy_.load(std::memory_order_relaxed) > 0) {
        walk_waiting_ = true;
        progress_.wait(lock);
    }
    walk_waiting_ = false;
}
