// The pool of one walk: its queue, its workers, and the walk's waits. Every
// wait is on a condition variable whose predicate is read under the mutex;
// a step's end is made known before its worker takes the mutex to notify,
// and walk_should_help changes only under it, so no wake-up is lost. Both
// spins are bounded in time and end in that same wait.
#include "platform/walk/worker_pool.h"

#include <algorithm>
#include <csignal>

#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/system/signal_set.h"
#include "platform/system/working_directory.h"
#include "platform/walk/step_memory.h"

void* worker_entry(void* argument) {
    auto* worker = static_cast<WorkerPool::Worker*>(argument);
    worker->pool->run_worker(*worker);
    return nullptr;
}

// The lock is held for a few hundred nanoseconds: a thread asleep on it
// costs its holder, often the walk, a wake-up. A search by name took 1.6
// times as long when the walk slept on it at once, 1.06 when workers did.
void WorkerPool::lock_spinning(std::unique_lock<std::mutex>& lock) const {
    SpinDeadline deadline(tuning_.lock_spin_ns);
    do {
        if (lock.try_lock()) return;
    } while (deadline.spin());
    lock.lock();
}

WorkerPool::WorkerPool(const WalkSetup& setup)
    : tuning_(*setup.tuning),
      threads_(setup.threads),
      pace_(*setup.tuning),
      smallest_chunk_(setup.tuning->prompt.smallest_chunk),
      busy_limit_(setup.threads.running) {
    workers_.reserve(static_cast<std::size_t>(std::max(threads_.start, threads_.most)));
    walk_buffer_.first_bytes = tuning_.first_read_bytes;
    walk_buffer_.full_bytes = tuning_.read_buffer_bytes;
    // Swapped with the workers' own, as large: a close never allocates.
    to_close_.reserve(tuning_.most_to_close);
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::has_workers() const {
    return threads_.start > 1 && (!started_ || running_.load(std::memory_order_relaxed) > 0);
}

void WorkerPool::stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    // Emptied in place: the end of a run takes no memory.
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

namespace {

// Whether the queue is done with the work: nobody wants it, or every chunk
// is handed out.
bool done_in_queue(const DirectoryWork& work, int state) {
    return work.cancelled.load(std::memory_order_relaxed) || (state == k_listed && chunks_all_taken(work));
}

}  // namespace

// Under the lock: the first directory to list or work with chunks left.
WorkerPool::Step WorkerPool::take_step() {
    for (auto it = queue_.begin(); it != queue_.end();) {
        DirectoryWork& candidate = **it;
        int state = candidate.state.load(std::memory_order_acquire);
        if (done_in_queue(candidate, state)) {
            it = queue_.erase(it);
            continue;
        }
        if (state == k_listed) return {*it, false};
        if (state == k_queued && candidate.state.compare_exchange_strong(state, k_listing)) return {*it, true};
        ++it;
    }
    return {};
}

// Under the lock: whether take_step would hand one out.
bool WorkerPool::has_step() const {
    return std::any_of(queue_.begin(), queue_.end(), [](const WorkPointer& work) {
        const int state = work->state.load(std::memory_order_acquire);
        return state != k_listing && !done_in_queue(*work, state);
    });
}

// Under the lock: whether a step is left that only a sleeper would take.
bool WorkerPool::wants_another_worker() const {
    return sleeping_ > 0 && watching_ == 0 && busy_.load(std::memory_order_relaxed) < busy_limit_ && has_step();
}

// The walk's last chunking, read by whoever lists a directory.
ChunkPlan WorkerPool::chunk_plan() const {
    return {smallest_chunk_.load(std::memory_order_relaxed),
            static_cast<std::size_t>(threads_.start) * tuning_.chunks_per_thread};
}

void WorkerPool::request(const WorkPointer* works, std::size_t count, bool urgent) {
    if (count == 0) return;
    // Without memory the failure goes to the caller, the lock let go; a
    // work left out is listed and run by the walk when it comes to it.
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
        // One worker, none while one watches: each finding more wakes the next.
        wake = watching_ == 0 && sleeping_ > 0 && busy_.load(std::memory_order_relaxed) < busy_limit_;
    }
    if (wake) work_ready_.notify_one();
}

void WorkerPool::steer() {
    // Looked at every step: two loads unless the pace moves.
    if (!pace_.would_move(measured_.load(std::memory_order_relaxed), held_up_.load(std::memory_order_relaxed))) return;
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    lock_spinning(lock);
    steer_locked();
}

// Under the lock, on the walk's thread. Calls that wait are answered by
// more in flight: entering the waiting regime, one more worker for each
// step held up, and the order to do the same for each held up after, which
// its worker carries out as it posts it (the walk's own look came too late:
// a share on two processors in 1.07 of the time). Prompt again, only as
// many run as at first.
void WorkerPool::steer_locked() {
    const WalkPace before = pace_.regime();
    const uint64_t held_up = pace_.note(tally_);
    smallest_chunk_.store(pace_.limits().smallest_chunk, std::memory_order_relaxed);
    if (before == WalkPace::prompt && pace_.regime() == WalkPace::waiting) {
        grow(held_up);
        grow_when_held_up_ = true;
    } else if (before == WalkPace::waiting && pace_.regime() == WalkPace::prompt) {
        grow_when_held_up_ = false;
        busy_limit_ = threads_.running;
    }
}

// Under the lock: count more workers made, up to the most, and let run.
void WorkerPool::grow(uint64_t count) {
    for (uint64_t k = 0; k < count && running_.load(std::memory_order_relaxed) + 1 < threads_.most; ++k) {
        if (!start_worker()) break;
    }
    busy_limit_ = static_cast<int>(std::min<uint64_t>(busy_limit_ + count, threads_.most));
}

void WorkerPool::drop_finished(bool now) {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    // A worker holding the lock drops them as it passes.
    if (now) {
        lock.lock();
    } else if (!lock.try_lock()) {
        return;
    }
    std::erase_if(queue_, [](const WorkPointer& work) {
        return done_in_queue(*work, work->state.load(std::memory_order_acquire));
    });
}

void WorkerPool::close_later(std::shared_ptr<UniqueFd> fd) {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    lock_spinning(lock);
    // A busy worker takes it at its next step; with none, or many waiting
    // (each may hold a descriptor), it goes now, after the unlock.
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

// A step on this thread, a worker's or the walk's: what it held goes before
// the walk hears of it. True when it listed a directory of several chunks.
bool WorkerPool::carry_out(Step& step, ReadBuffer& buffer, StepClock* clock, StepMeasure* measure) {
    if (clock != nullptr) clock->start();
    // A listing answers a failed allocation in its result; a chunk allocates nothing.
    if (step.to_list) {
        list_work(*step.work, buffer, tuning_, chunk_plan());
    } else {
        take_chunk(*step.work);
    }
    const bool more_chunks = step.to_list && step.work->chunk_count > 1;
    const std::size_t chunk_items = step.to_list ? 0 : step.work->chunk;
    step.work.reset();
    steps_ended_.fetch_add(1, std::memory_order_release);
    if (clock != nullptr) *measure = clock->finish(chunk_items);
    return more_chunks;
}

void WorkerPool::give(WakeUps& wake) {
    if (wake.walk) progress_.notify_all();
    for (; wake.workers > 0; --wake.workers) work_ready_.notify_one();
    // The descriptor outlives the workers; a full counter is readable still.
    if (wake.watcher) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(progress_fd_.get(), &one, sizeof one);
    }
    wake = {};
}

// Under the lock: the next step; none once the pool stops. A busy walk
// queues its next request within microseconds: a worker that watches a
// while takes it without a wake-up (without the watch, the tree and a
// search took 1.9 times as long on 15 processors). One that found nothing
// sleeps, and only a few watch at once, leaving processors to the steps.
WorkerPool::Step WorkerPool::next_step(std::unique_lock<std::mutex>& lock, WakeUps& wake) {
    bool watched = false;
    while (!stopping_) {
        if (Step step = take_step(); step.work) return step;
        if (!watched && watching_ < threads_.watching) {
            watched = true;
            ++watching_;
            const uint64_t seen = queued_.load(std::memory_order_relaxed);
            lock.unlock();
            give(wake);
            bool came = false;
            SpinDeadline deadline(tuning_.worker_spin_ns);
            do {
                came = queued_.load(std::memory_order_relaxed) != seen;
            } while (!came && deadline.spin());
            lock_spinning(lock);
            --watching_;
            // One came: if another took it, this one watches again.
            if (came) watched = false;
        } else if (wake.walk || wake.watcher || wake.workers > 0) {
            lock.unlock();
            give(wake);
            lock.lock();
        } else {
            ++sleeping_;
            work_ready_.wait(lock);
            --sleeping_;
            watched = false;
        }
    }
    return {};
}

// Under the lock, after a worker's step: its completion and tally posted.
void WorkerPool::end_step(const StepMeasure& measure, bool more_chunks, WakeUps& wake) {
    busy_.fetch_sub(1, std::memory_order_relaxed);
    if (more_chunks && wants_another_worker()) ++wake.workers;
    // Read under the lock the walk sets it under: no wake-up is lost.
    wake.walk = walk_waiting_;
    wake.watcher = progress_watched_;
    tally_step(tally_, measure, tuning_);
    if (measure.held_up && grow_when_held_up_) grow(1);
    measured_.store(tally_.measured, std::memory_order_relaxed);
    held_up_.store(tally_.held_up, std::memory_order_relaxed);
}

void WorkerPool::run_worker(Worker& self) {
    // Its paths are all absolute: a chunk may leave the working directory moved.
    declare_working_directory_unused();
    StepClock clock(tuning_);
    WakeUps wake;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        Step step = next_step(lock, wake);
        if (!step.work) break;
        busy_.fetch_add(1, std::memory_order_relaxed);
        // Workers wake sleepers, one per step left while none watches.
        if (wants_another_worker()) ++wake.workers;
        self.closing.swap(to_close_);
        lock.unlock();
        give(wake);
        self.closing.clear();
        StepMeasure measure;
        const bool more_chunks = carry_out(step, self.buffer, &clock, &measure);
        lock_spinning(lock);
        end_step(measure, more_chunks, wake);
    }
    self.ended = true;
    lock.unlock();
    give(wake);
    progress_.notify_all();
}

// Under the lock: one more worker; false when none can be made (the walk
// then runs what it waits for). Workers block the handled signals, so that
// handlers run on the walk's thread, whose state they read.
bool WorkerPool::start_worker() {
    if (stopping_ || workers_.size() >= workers_.capacity()) return false;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setstacksize(&attributes, tuning_.worker_stack_bytes);
    sigset_t handled, old_mask;
    host_handled_signals(&handled);
    const bool masked = pthread_sigmask(SIG_BLOCK, &handled, &old_mask) == 0;
    // Its own memory is made before it runs; without it, or a thread, the
    // walk goes on with those it has.
    Worker& worker = workers_.emplace_back();
    worker.pool = this;
    worker.buffer.first_bytes = tuning_.first_read_bytes;
    worker.buffer.full_bytes = tuning_.read_buffer_bytes;
    const bool made = step_fits_in_memory([&] { worker.closing.reserve(tuning_.most_to_close); }) &&
                      pthread_create(&worker.thread, &attributes, worker_entry, &worker) == 0;
    if (!made) workers_.pop_back();
    if (masked) pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    pthread_attr_destroy(&attributes);
    if (made) running_.fetch_add(1, std::memory_order_relaxed);
    return made;
}

// Under the lock: at first only as many as may run at once.
void WorkerPool::start_workers() {
    if (started_) return;
    started_ = true;
    const int first = std::min(threads_.start - 1, busy_limit_);
    for (int made = 0; made < first && start_worker(); ++made) continue;
}

// With few threads a waiting walk would leave idle a processor the run
// needs: it runs the queue's steps until done. With more, its own time is
// the critical path; and where calls wait, a step would hold it up longer.
template <typename Done>
void WorkerPool::help_while_waiting(Done done) {
    // Threads made, not allowed: VD_THREADS=64 on two processors took 1.7
    // times as long when the walk did not help.
    const int threads = running_.load(std::memory_order_relaxed) + 1;
    if (threads > tuning_.walk_helps_up_to_threads) return;
    while (!done()) {
        // Once steps wait, they are left to the threads it starts (a share
        // on two processors in 0.92 of the time).
        steer();
        if (pace_.regime() != WalkPace::prompt) return;
        Step step;
        {
            // A worker holding the lock hands out steps itself.
            std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
            if (!lock.try_lock()) return;
            step = take_step();
        }
        if (!step.work) return;
        if (carry_out(step, walk_buffer_, nullptr, nullptr)) {
            std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
            lock_spinning(lock);
            const bool wake = wants_another_worker();
            lock.unlock();
            if (wake) work_ready_.notify_one();
        }
    }
}

// Waits, asleep, until done(), steering as each step ends. No spin: on the
// tree a 100 us spin made no difference.
template <typename Done>
void WorkerPool::wait_for(Done done) {
    help_while_waiting(done);
    if (done()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done()) {
        walk_waiting_ = true;
        progress_.wait(lock);
        steer_locked();
    }
    walk_waiting_ = false;
}

// The walk leaves chunks to free workers, and runs one itself only when
// none is free or the chunk it waits for is not handed out yet.
bool WorkerPool::walk_should_help(const DirectoryWork& work, std::size_t chunk) const {
    if (chunks_all_taken(work)) return false;
    const bool worker_free = work.queued.load(std::memory_order_acquire) &&
                             busy_.load(std::memory_order_relaxed) < running_.load(std::memory_order_relaxed);
    return !worker_free || work.next_chunk.load(std::memory_order_relaxed) <= chunk;
}

void WorkerPool::wait_listed(DirectoryWork& work) {
    int expected = k_queued;
    if (work.state.compare_exchange_strong(expected, k_listing)) {
        list_work(work, walk_buffer_, tuning_, chunk_plan());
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
    // The caller wants every descriptor back: closed here, under the lock.
    to_close_.clear();
    // busy_ changes only under the lock, after a step let go of its work.
    while (busy_.load(std::memory_order_relaxed) > 0) {
        walk_waiting_ = true;
        progress_.wait(lock);
    }
    walk_waiting_ = false;
}
