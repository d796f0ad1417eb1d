// The threads of one walk and the queue of what it requests. Workers only
// carry out requests (a directory's listing, a chunk of its items'
// metadata) and post completions and what the steps showed; the walk's
// thread decides the rest through the calls below. Destroyed, it stops and
// joins every worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <pthread.h>

#include "platform/system/unique_fd.h"
#include "platform/walk/directory_work.h"
#include "platform/walk/walk_tuning.h"

class WorkerPool {
public:
    /// Starts no thread: the first request does. The tuning outlives it.
    explicit WorkerPool(const WalkSetup& setup);
    /// Stops and joins every worker.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    /// Whether there are (or can be) worker threads besides the caller's.
    bool has_workers() const;
    /// Queues works in order: urgent ones (the walk is in them) first.
    void request(const WorkPointer* works, std::size_t count, bool urgent);
    /// Lists the work here, unless a thread has begun to; then waits.
    void wait_listed(DirectoryWork& work);
    /// Waits, helping, until the item at index has its metadata.
    void wait_item(DirectoryWork& work, std::size_t index);
    /// Takes in what the steps showed: the pace, chunking and threads follow.
    void steer();
    /// What the pace allows now.
    const PaceLimits& limits() const { return pace_.limits(); }
    /// Drops works cancelled or fully handed out; unless now, only if the
    /// lock is free.
    void drop_finished(bool now);
    /// Waits until no worker runs a step, closing what waits to be closed.
    void wait_workers_idle();
    /// Stops and joins every worker; takes no memory (every run ends so).
    void stop();
    /// While on, each step's end makes the descriptor it gives readable (-1: none).
    int watch_progress(bool on);
    /// Reads what made the descriptor readable.
    void clear_progress();
    /// Lets go of fd on a busy worker when there is one, else now.
    void close_later(std::shared_ptr<UniqueFd> fd);
    /// Steps ended so far.
    uint64_t steps_ended() const { return steps_ended_.load(std::memory_order_acquire); }
    const WalkTuning& tuning() const { return tuning_; }

private:
    /// A worker and what belongs to it, made before its thread starts.
    struct Worker {
        WorkerPool* pool = nullptr;
        pthread_t thread{};
        bool ended = false;  ///< it has seen the pool stop and returns
        std::vector<std::shared_ptr<UniqueFd>> closing;  ///< swapped with to_close_, as large
        ReadBuffer buffer;   ///< the directories it lists are read through it
    };
    /// Wake-ups decided under the lock, given after it: the one woken
    /// does not then wait for the lock.
    struct WakeUps {
        bool walk = false;
        bool watcher = false;
        int workers = 0;
    };
    /// A step taken from the queue.
    struct Step {
        WorkPointer work;
        bool to_list = false;
    };

    void lock_spinning(std::unique_lock<std::mutex>& lock) const;
    Step take_step();
    bool has_step() const;
    bool wants_another_worker() const;
    ChunkPlan chunk_plan() const;
    bool carry_out(Step& step, ReadBuffer& buffer, StepClock* clock, StepMeasure* measure);
    void end_step(const StepMeasure& measure, bool more_chunks, WakeUps& wake);
    void steer_locked();
    void grow(uint64_t count);
    void give(WakeUps& wake);
    Step next_step(std::unique_lock<std::mutex>& lock, WakeUps& wake);
    void run_worker(Worker& self);
    bool start_worker();
    void start_workers();
    bool walk_should_help(const DirectoryWork& work, std::size_t chunk) const;
    template <typename Done>
    void help_while_waiting(Done done);
    template <typename Done>
    void wait_for(Done done);
    friend void* worker_entry(void* argument);

    const WalkTuning& tuning_;
    const WalkThreads threads_;
    Pace pace_;                           ///< the walk's thread's alone
    std::atomic<std::size_t> smallest_chunk_;  ///< the walk's chunking, as it decided last
    std::mutex mutex_;
    std::condition_variable work_ready_;  ///< a step was queued, or the pool stops
    std::condition_variable progress_;    ///< a step ended
    std::deque<WorkPointer> queue_;
    std::vector<std::shared_ptr<UniqueFd>> to_close_;  ///< let go of by a worker at its next step
    std::vector<Worker> workers_;         ///< room for the most there may be, taken when made
    ReadBuffer walk_buffer_;              ///< what the walk's own thread lists through
    int busy_limit_ = 1;                  ///< workers woken to run steps at once; set by the walk
    bool grow_when_held_up_ = false;      ///< the walk's order, while waiting: a step held up starts one more
    bool started_ = false;
    bool stopping_ = false;
    bool walk_waiting_ = false;           ///< the walk sleeps on progress_
    bool progress_watched_ = false;       ///< each step's end is written to progress_fd_
    UniqueFd progress_fd_;                ///< an eventfd, made at the first watch
    int sleeping_ = 0;                    ///< workers asleep on work_ready_
    int watching_ = 0;                    ///< idle workers spinning on queued_
    StepTally tally_;                     ///< what the steps showed, under the lock
    std::atomic<uint64_t> measured_{0};   ///< tally_'s counts, for the walk to look at without the lock
    std::atomic<uint64_t> held_up_{0};
    std::atomic<int> running_{0};         ///< workers made
    std::atomic<int> busy_{0};            ///< workers running a step
    std::atomic<uint64_t> queued_{0};     ///< requests queued so far: idle workers watch it
    std::atomic<uint64_t> steps_ended_{0};
};
