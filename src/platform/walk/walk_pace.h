// How the file system answers the walk's calls, and what each answer lets
// the walk do: the one table of the walk's tuning, each figure with what
// chose it, and the detector that moves between paces as the steps show,
// back as well as forth. The pool and the traversal are given a tuning, so
// that a test can run a walk in any pace.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

/// How the file system answers, as the steps so far showed.
enum class WalkPace : int {
    prompt,      ///< no step waits for it
    waits,       ///< steps wait; how, not known yet
    slow_items,  ///< every item's calls wait, as on a network share
    slow_reads,  ///< a few reads wait, as on a disk whose cache is cold
};
constexpr int k_pace_count = 4;

/// What one pace lets the walk do.
struct PaceLimits {
    std::size_t smallest_chunk;          ///< items per chunk of metadata, at least
    std::size_t read_ahead_directories;  ///< directories read ahead at once
    std::size_t read_ahead_unlisted;     ///< of them not listed yet
    bool walk_helps;                     ///< with few threads, the walk takes the queue's steps while it waits
    bool pool_grows;                     ///< a step held up starts one more worker, and lets one more run
};

/// Every figure the walk is tuned by.
struct WalkTuning {
    PaceLimits paces[k_pace_count];        ///< by WalkPace
    std::size_t largest_chunk;             ///< items per chunk, at most
    std::size_t chunks_per_thread;         ///< a large directory's chunks per thread
    std::size_t private_descriptor_items;  ///< a directory this large gets a descriptor per chunk
    std::size_t read_ahead_items;          ///< items held by what is read ahead, at most
    std::size_t descriptors_kept;          ///< descriptors left for all but reading ahead
    int walk_helps_up_to_threads;          ///< threads (the walk's included) up to which it helps
    int64_t walk_spin_ns;                  ///< the walk spins this long for a chunk before it sleeps
    int64_t worker_spin_ns;                ///< an idle worker watches this long for a step
    int64_t lock_spin_ns;                  ///< a thread spins this long for the pool's lock
    std::size_t most_to_close;             ///< descriptors that may wait for a worker to close them
    std::size_t worker_stack_bytes;        ///< each worker's stack
    std::size_t first_read_bytes;          ///< a thread's directory read buffer at first
    std::size_t read_buffer_bytes;         ///< ... and once a directory filled half of it
    int64_t held_up_step_ns;               ///< a step held up lasted this long at least,
    int64_t held_up_ratio;                 ///< ... this many times its processor time,
    long held_up_sleeps;                   ///< ... and slept this many times at least
    unsigned measure_every;                ///< one step in this many is measured (and each after a slow one)
    long items_per_sleep_slow;             ///< a chunk that slept once in this many items waited on each item
    int prompt_steps_to_recover;           ///< measured steps in a row not held up that end a waiting pace
    int processor_share_of_4;              ///< threads at first, in fourths of the processors,
    int processors_all_below;              ///< ... but all of them below this many
    int watching_share_of_4;               ///< idle workers that may spin, in fourths of the processors
    int most_threads;                      ///< the pool grows to at most this many, VD_THREADS too
    std::size_t bytes_per_thread;          ///< a thread's stack and read buffer, about
    std::size_t address_space_share;       ///< under an address-space limit, threads take 1/this of it
    int threads;                           ///< 0: as many as the host's counts say; else fixed: for tests
    bool fixed;                            ///< the pace stays at fixed_pace: for tests
    WalkPace fixed_pace;                   ///< the pace when fixed
};

/// The threads of one walk, counted once.
struct WalkThreads {
    int start = 1;     ///< at first, the walk's own included
    int most = 1;      ///< the pool may grow to, while the file system waits
    int watching = 1;  ///< idle workers that may spin at once
    int running = 1;   ///< workers that run steps at once while none waits
};
/// The host's counts (processors, VD_THREADS, limits), or the tuning's.
WalkThreads walk_threads(const WalkTuning& tuning);

/// The tuning a run uses.
extern const WalkTuning k_walk_tuning;

/// What one step of a worker showed of the file system.
struct StepMeasure {
    bool measured = false;      ///< its times were taken
    bool held_up = false;       ///< measured, and it waited for the file system
    long sleeps = 0;            ///< times it slept, when measured
    std::size_t chunk_items = 0;  ///< items of its chunk; 0 for a listing
};

/// The pace of one walk, as its steps show it; any thread may read it,
/// steps are noted under the pool's lock.
class PaceDetector {
public:
    explicit PaceDetector(const WalkTuning& tuning);
    /// The pace now.
    WalkPace pace() const { return static_cast<WalkPace>(pace_.load(std::memory_order_relaxed)); }
    /// What the pace now allows.
    const PaceLimits& limits() const { return tuning_.paces[pace_.load(std::memory_order_relaxed)]; }
    /// Notes a step; true when it was held up. The rule: a step held up
    /// makes the pace a waiting one (a chunk that slept once in
    /// items_per_sleep_slow items or more, slow_items; a chunk that slept
    /// less, slow_reads; a listing keeps the kind known, or waits); then
    /// prompt_steps_to_recover measured steps in a row that were not held
    /// up make it prompt again, as when a cold disk has warmed or a share
    /// answers from its cache.
    bool note_step(const StepMeasure& step);

private:
    const WalkTuning& tuning_;
    std::atomic<int> pace_;
    int prompt_streak_ = 0;
};

/// Times a worker's steps, one after another on its thread.
class StepClock {
public:
    explicit StepClock(const WalkTuning& tuning) : tuning_(tuning) {}
    /// Before a step.
    void start();
    /// After it: what it showed.
    StepMeasure finish(std::size_t chunk_items);

private:
    const WalkTuning& tuning_;
    unsigned steps_ = 0;
    bool previous_slow_ = false;
    bool measured_ = false;
    int64_t wall_start_ = 0;
    int64_t cpu_start_ = 0;
    long sleeps_start_ = 0;
};

/// A deadline for a bounded spin, read off the monotonic clock every few
/// rounds: a processor's pause costs ten times more on some than others.
class SpinDeadline {
public:
    explicit SpinDeadline(int64_t ns);
    /// One round of the spin, after a look that found nothing: a pause,
    /// and false once the time is up.
    bool spin();

private:
    int64_t end_;
    unsigned rounds_ = 0;
};
