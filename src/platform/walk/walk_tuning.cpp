// The walk's tuning and its pace. Each figure was chosen by measuring the
// benchmark's trees (202,220 entries, a flat directory, a share answering
// after 0.2 ms, a cold cache) against the figure before it.
#include "platform/walk/walk_tuning.h"

#include <ctime>

#include <sys/resource.h>

namespace {

int64_t clock_ns(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

long sleeps_so_far() {
    struct rusage usage;
    return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nvcsw : 0;
}

}  // namespace

constinit const WalkTuning k_walk_tuning = {
    // From the cache a small directory is one chunk: split, its chunks contend
    // for its open file's reference count and each costs a hand-over (a search by
    // name in 0.93 of the time on 15 processors, a listing 0.98 on 2, 0.94
    // on 4). Twice as deep a read-ahead cost a search 1.09.
    .prompt = {128, 64, 32},
    // Where calls wait, more in flight keep the disk or share busy; chunks
    // of 32 until the kind of waiting is known.
    .waiting = {32, 256, 128},
    // On a share each item waits: chunks of 8 in 0.93 of the time of 32.
    .chunk_waiting_on_items = 8,
    // A cold disk waits on a few reads a chunk: 128 in 0.91-0.95 of 32's time.
    .chunk_waiting_on_reads = 128,
    // Large directories need no more than a few chunks per thread.
    .largest_chunk = 256,
    .chunks_per_thread = 4,
    // This large, its threads would contend for one open file's reference count.
    .private_descriptor_items = 4096,
    .read_ahead_items = 256 * 1024,
    // The walk's 49 levels, the standard three, the terminal, a chunk's own.
    .descriptors_kept = 64,
    // A waiting walk helps with few threads (on 2, 4, 6 processors a
    // listing in 0.88, 0.93, 0.85 of the time); on 15 it cost 1.03 to 1.10.
    .walk_helps_up_to_threads = 6,
    // 4,000 pauses where measured: a busy walk queues its next request
    // within microseconds (the tree on 15 processors in half the time).
    .worker_spin_ns = 100'000,
    // The same pauses: a microsecond of them cost a search by name 1.03.
    .lock_spin_ns = 100'000,
    .most_to_close = 16,
    // A worker needs little; 8 MiB each would take a large listing's room.
    .worker_stack_bytes = 256 * 1024,
    // Most directories in one read; a larger one gets what one call fills.
    .first_read_bytes = 32 * 1024,
    .read_buffer_bytes = 256 * 1024,
    // A cold disk makes a step wait a few hundred microseconds, a few times
    // its processor time (the cold tree in 0.89 of the time once seen so);
    // no step from the cache was, on 2 to 15 processors. A thread put aside
    // waits without sleeping: no reason for more threads.
    .held_up_step_ns = 200'000,
    .held_up_ratio = 4,
    .held_up_sleeps = 1,
    // The clock is cheap, what the thread did costs two calls.
    .measure_every = 8,
    // A chunk of 128 sleeps 60 to 600 times on the share, once or twice cold.
    .items_per_sleep_slow = 8,
    // About 2,000 steps without a wait: a warmed cache, or a chance wait.
    .prompt_steps_to_recover = 256,
    // The kernel and a pipe's reader need processors too: with all taken
    // a recursive listing took half again as long as with three in four.
    .processor_share_of_4 = 3,
    .processors_all_below = 4,
    // With half the processors watching, a listing and a search ran as
    // fast as with all, at a sixth less processor time.
    .watching_share_of_4 = 2,
    // Requests in flight for a share or a cold disk.
    .most_threads = 64,
    // A worker's stack and its directory read buffer at their largest.
    .bytes_per_thread = 512 * 1024,
    .address_space_share = 16,
};


void tally_step(StepTally& tally, const StepMeasure& step, const WalkTuning& tuning) {
    if (!step.measured) return;
    ++tally.measured;
    if (!step.held_up) return;
    ++tally.held_up;
    if (step.chunk_items == 0) return;  // a listing keeps the kind known
    const bool each_item = step.sleeps * tuning.items_per_sleep_slow >= static_cast<long>(step.chunk_items);
    ++(each_item ? tally.on_items : tally.on_reads);
}

uint64_t Pace::note(const StepTally& tally) {
    const uint64_t held_up = tally.held_up - seen_.held_up;
    if (held_up > 0) {
        if (regime_ == WalkPace::prompt) limits_ = tuning_.waiting;
        regime_ = WalkPace::waiting;
        measured_at_wait_ = tally.measured;
        if (tally.on_items != seen_.on_items) {
            limits_.smallest_chunk = tuning_.chunk_waiting_on_items;
        } else if (tally.on_reads != seen_.on_reads) {
            limits_.smallest_chunk = tuning_.chunk_waiting_on_reads;
        }
    } else if (regime_ == WalkPace::waiting && tally.measured - measured_at_wait_ >= tuning_.prompt_steps_to_recover) {
        regime_ = WalkPace::prompt;
        limits_ = tuning_.prompt;
    }
    seen_ = tally;
    return held_up;
}

void StepClock::start() {
    measured_ = ++steps_ % tuning_.measure_every == 0 || previous_slow_;
    wall_start_ = clock_ns(CLOCK_MONOTONIC);
    cpu_start_ = measured_ ? clock_ns(CLOCK_THREAD_CPUTIME_ID) : 0;
    sleeps_start_ = measured_ ? sleeps_so_far() : 0;
}

StepMeasure StepClock::finish(std::size_t chunk_items) {
    StepMeasure step;
    step.chunk_items = chunk_items;
    const int64_t waited = clock_ns(CLOCK_MONOTONIC) - wall_start_;
    previous_slow_ = waited > tuning_.held_up_step_ns;
    step.measured = measured_;
    if (!measured_) return step;
    // A quick step says nothing of sleeps: it did not wait.
    if (!previous_slow_) return step;
    step.sleeps = sleeps_so_far() - sleeps_start_;
    step.held_up = waited > tuning_.held_up_ratio * (clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu_start_) &&
                   step.sleeps >= tuning_.held_up_sleeps;
    return step;
}

bool SpinDeadline::spin() {
    spin_pause();
    // Most spins end within a few rounds: the clock is read after 32.
    if ((++rounds_ & 31) != 0) return true;
    const int64_t now = clock_ns(CLOCK_MONOTONIC);
    if (rounds_ == 32) {
        end_ += now;
        return true;
    }
    return now < end_;
}
