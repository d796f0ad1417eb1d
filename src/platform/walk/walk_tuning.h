// What a walk runs by: the table of its figures (walk_tuning.cpp says what
// chose each), its threads, and its pace, which moves between two regimes
// as the workers' steps show, with hysteresis.
#pragma once

#include <cstddef>
#include <cstdint>

/// How the file system answers, as the steps so far showed.
enum class WalkPace : int {
    prompt,   ///< no step waits for it: the walk helps, the threads stay as many
    waiting,  ///< steps wait (a share, a cold disk): more requests in flight
};

/// What one regime lets the walk do.
struct PaceLimits {
    std::size_t smallest_chunk;          ///< items per chunk of metadata, at least
    std::size_t read_ahead_directories;  ///< directories read ahead at once
    std::size_t read_ahead_unlisted;     ///< of them not listed yet
};

/// Every figure the walk is tuned by. A test builds its own.
struct WalkTuning {
    PaceLimits prompt;                     ///< the regimes
    PaceLimits waiting;
    std::size_t chunk_waiting_on_items;    ///< waiting, once chunks slept on each item
    std::size_t chunk_waiting_on_reads;    ///< waiting, once they slept on a read or two
    std::size_t largest_chunk;             ///< items per chunk, at most
    std::size_t chunks_per_thread;         ///< a large directory's chunks per thread
    std::size_t private_descriptor_items;  ///< a directory this large gets a descriptor per chunk
    std::size_t read_ahead_items;          ///< items held by what is read ahead, at most
    std::size_t descriptors_kept;          ///< descriptors left for all but reading ahead
    int walk_helps_up_to_threads;          ///< threads (the walk's included) up to which it helps
    int64_t worker_spin_ns;                ///< an idle worker watches this long for a request
    int64_t lock_spin_ns;                  ///< a thread spins this long for the pool's lock before it sleeps
    std::size_t most_to_close;             ///< descriptors that may wait for a worker to close them
    std::size_t worker_stack_bytes;        ///< each worker's stack
    std::size_t first_read_bytes;          ///< a thread's directory read buffer at first
    std::size_t read_buffer_bytes;         ///< ... and once a directory filled half of it
    int64_t held_up_step_ns;               ///< a step held up lasted this long at least,
    int64_t held_up_ratio;                 ///< ... this many times its processor time,
    long held_up_sleeps;                   ///< ... and slept this many times at least
    unsigned measure_every;                ///< one step in this many is measured (and each after a slow one)
    long items_per_sleep_slow;             ///< a chunk that slept once in this many items waited on each item
    uint64_t prompt_steps_to_recover;      ///< measured steps without a wait that end the waiting regime
    int processor_share_of_4;              ///< threads at first, in fourths of the processors,
    int processors_all_below;              ///< ... but all of them below this many
    int watching_share_of_4;               ///< idle workers that may spin, in fourths of the processors
    int most_threads;                      ///< the pool grows to at most this many, VD_THREADS too
    std::size_t bytes_per_thread;          ///< a thread's stack and read buffer, about
    std::size_t address_space_share;       ///< under an address-space limit, threads take 1/this of it
};

/// The tuning a run uses.
extern const WalkTuning k_walk_tuning;

/// The threads of one walk, counted once, when it starts.
struct WalkThreads {
    int start = 1;     ///< at first, the walk's own included
    int most = 1;      ///< the pool may grow to, while requests wait
    int watching = 1;  ///< idle workers that may spin at once
    int running = 1;   ///< workers that run steps at once while none waits
};

/// What one walk runs by.
struct WalkSetup {
    const WalkTuning* tuning;
    WalkThreads threads;
};

/// What the workers' steps showed since the walk began.
struct StepTally {
    uint64_t measured = 0;  ///< steps whose times were taken
    uint64_t held_up = 0;   ///< of them, those that waited for the file system
    uint64_t on_items = 0;  ///< of those, chunks that slept on each item
    uint64_t on_reads = 0;  ///< ... and chunks that slept on a read or two
};

/// What one step showed, as its worker measured it.
struct StepMeasure {
    bool measured = false;        ///< its times were taken
    bool held_up = false;         ///< measured, and it waited for the file system
    long sleeps = 0;              ///< times it slept, when measured
    std::size_t chunk_items = 0;  ///< items of its chunk; 0 for a listing
};
/// Counts the step into tally.
void tally_step(StepTally& tally, const StepMeasure& step, const WalkTuning& tuning);

/// The walk's pace, on the walk's thread alone. A held-up step makes it
/// waiting; prompt_steps_to_recover measured steps with none held up make
/// it prompt again: a wait by chance costs a while waiting, never a flapping.
class Pace {
public:
    explicit Pace(const WalkTuning& tuning) : tuning_(tuning), limits_(tuning.prompt) {}
    WalkPace regime() const { return regime_; }
    /// What the regime allows now.
    const PaceLimits& limits() const { return limits_; }
    /// Whether steps counted so (measured, of them held up) would move it.
    bool would_move(uint64_t measured, uint64_t held_up) const {
        return held_up != seen_.held_up ||
               (regime_ == WalkPace::waiting && measured - measured_at_wait_ >= tuning_.prompt_steps_to_recover);
    }
    /// Takes in the steps since the last look; gives those newly held up.
    uint64_t note(const StepTally& tally);

private:
    const WalkTuning& tuning_;
    WalkPace regime_ = WalkPace::prompt;
    PaceLimits limits_;
    StepTally seen_;
    uint64_t measured_at_wait_ = 0;
};

/// Times a worker's steps, one after another on its thread.
class StepClock {
public:
    explicit StepClock(const WalkTuning& tuning) : tuning_(tuning) {}
    void start();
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

/// One round of a spin: a pause, where the processor has one.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

/// A bounded spin's deadline, in time: a pause costs ten times more on some
/// processors than others.
class SpinDeadline {
public:
    explicit SpinDeadline(int64_t ns) : end_(ns) {}
    /// One round after a look that found nothing: false once the time is up.
    bool spin();

private:
    int64_t end_;
    unsigned rounds_ = 0;
};
