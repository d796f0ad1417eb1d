// The threads that read one walk's directories: a queue of directory works
// whose steps (a listing, a chunk of metadata) any thread may take, and the
// waits of the walk's thread, which helps rather than idles. Owned by the
// walk's traversal; destroyed, it stops and joins every worker it started.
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
#include "platform/walk/walk_pace.h"

class WorkerPool {
public:
    /// Starts no thread: the first request does. Tuned by tuning, which
    /// outlives it.
    explicit WorkerPool(const WalkTuning& tuning = k_walk_tuning);
    /// Stops and joins every worker.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    /// Whether there are (or can be) worker threads besides the caller's.
    bool has_workers();
    /// Queues works read ahead, in order, after the more urgent ones.
    void request_read_ahead(const std::vector<WorkPointer>& works);
    /// The walk is in the listed work's directory: its chunks come first,
    /// and the workers help.
    void request_items(const WorkPointer& work);
    /// Lists the work on this thread now, unless a thread has begun to;
    /// then waits for it.
    void wait_listed(DirectoryWork& work);
    /// Waits, helping, until the item at index has its metadata.
    void wait_item(DirectoryWork& work, std::size_t index);
    /// Drops the queue's hold on works cancelled or with nothing left to
    /// hand out; unless now, only if no worker holds the queue.
    void drop_finished(bool now);
    /// Waits until no worker runs a step: what their steps held open is
    /// closed then, unless something else still holds it. Only while the
    /// queue offers nothing but what the caller waits to be let go.
    void wait_workers_idle();
    /// Stops every worker and joins it; the queue is emptied. Takes no
    /// memory: it is on the way out of every run.
    void stop();
    /// While on, each step a worker ends makes a descriptor readable:
    /// turned on, it gives that descriptor, or -1 when none can be had.
    int watch_progress(bool on);
    /// Reads what made the descriptor readable.
    void clear_progress();
    /// Lets go of fd (closing it when that was the last hold) on a worker
    /// that is awake when there is one and few wait, else now.
    void close_later(std::shared_ptr<UniqueFd> fd);
    /// Steps the workers have ended so far: what they made known changes
    /// only when it does.
    uint64_t steps_ended() const { return steps_ended_.load(std::memory_order_acquire); }
    /// How the file system answers, as the steps lately showed.
    WalkPace pace() const { return pace_.pace(); }
    /// What that pace allows.
    const PaceLimits& limits() const { return pace_.limits(); }
    /// The figures the pool runs by.
    const WalkTuning& tuning() const { return tuning_; }

private:
    /// A worker and what belongs to it, made before its thread starts.
    struct Worker {
        pthread_t thread{};
        bool ended = false;  ///< it has seen the pool stop and returns
        std::vector<std::shared_ptr<UniqueFd>> closing;  ///< swapped with to_close_, as large
        ReadBuffer buffer;   ///< the directories it lists are read through it
    };

    Worker& this_worker();

    void lock_spinning(std::unique_lock<std::mutex>& lock) const;
    WorkPointer take_step(bool* to_list);
    void start_workers();
    bool start_worker();
    void grow_for_waiting();
    void run_worker();
    bool walk_should_help(const DirectoryWork& work, std::size_t chunk);
    void enqueue(const WorkPointer* works, std::size_t count, bool urgent);
    bool has_step() const;
    /// Whether a step is left for a sleeping worker that none watching
    /// will take. Under the lock.
    bool wants_another_worker() const {
        return sleeping_ > 0 && watching_ == 0 && busy_.load(std::memory_order_relaxed) < busy_limit_ && has_step();
    }
    template <typename Done>
    void help_while_waiting(Done done);
    template <typename Done>
    void wait_for(Done done);
    friend void* worker_entry(void* argument);

    const WalkTuning& tuning_;
    PaceDetector pace_;                   ///< steps are noted under the lock
    std::mutex mutex_;
    std::condition_variable work_ready_;  ///< a step was queued, or the pool stops
    std::condition_variable progress_;    ///< a step ended
    std::deque<WorkPointer> queue_;
    std::vector<std::shared_ptr<UniqueFd>> to_close_;  ///< let go of by a worker at its next step
    std::vector<Worker> workers_;         ///< room for the most there may be, taken when made
    ReadBuffer walk_buffer_;              ///< what the walk's own thread lists through
    int threads_ = 1;
    int thread_limit_ = 1;
    int watch_limit_ = 1;                 ///< idle workers that may spin at once
    int busy_limit_ = 1;                  ///< workers woken to run steps at once
    int running_limit_ = 1;               ///< the same while the file system is prompt
    bool started_ = false;
    bool stopping_ = false;
    bool walk_waiting_ = false;           ///< the walk sleeps on progress_
    bool growing_ = false;                ///< a worker is starting another
    bool progress_watched_ = false;       ///< each step's end is written to progress_fd_
    UniqueFd progress_fd_;                ///< an eventfd, made at the first watch
    int sleeping_ = 0;                    ///< workers asleep on work_ready_
    int watching_ = 0;                    ///< idle workers spinning on queued_
    std::atomic<int> running_{0};         ///< workers made
    std::atomic<int> busy_{0};            ///< workers running a step
    std::atomic<uint64_t> queued_{0};     ///< steps queued so far: idle workers watch it
    std::atomic<uint64_t> steps_ended_{0};  ///< steps the workers have ended
};
