// A step's wall time, processor time and sleeps, taken from the thread
// that ran it.
#include "platform/walk/step_clock.h"

#include <ctime>

#include <sys/resource.h>

namespace {

// A step that spent this much longer waiting than working, at least this
// long, and went to sleep in its calls that many times, was held up by the
// file system. A thread put aside for another (the processors are busy)
// waits too, but without going to sleep itself: that is no reason for more.
// A local disk whose cache is cold makes a step wait a few hundred
// microseconds on a read or two, a few times its own processor time: seen
// as waiting, the tree is listed in 0.89 of the time (with the deeper
// read-ahead that waiting allows). No step of a listing from the cache
// was seen so (a tree, searches, a million names, on 2 to 15 processors).
constexpr int64_t k_waiting_ratio = 4;
constexpr int64_t k_waiting_step_ns = 200'000;
constexpr long k_waiting_sleeps = 1;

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

// The clock is cheap; what the thread did costs two calls, made in one
// step of eight and after every slow one, so that a slow file system is
// seen within a step or two.
void StepClock::start() {
    measured = (++steps & 7) == 0 || previous_slow;
    wall_start = clock_ns(CLOCK_MONOTONIC);
    cpu_start = measured ? clock_ns(CLOCK_THREAD_CPUTIME_ID) : 0;
    sleeps_start = measured ? sleeps_so_far() : 0;
}

bool StepClock::held_up_by_file_system() {
    const int64_t waited = clock_ns(CLOCK_MONOTONIC) - wall_start;
    previous_slow = waited > k_waiting_step_ns;
    if (!measured || !previous_slow) return false;
    last_step_sleeps = sleeps_so_far() - sleeps_start;
    return waited > k_waiting_ratio * (clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu_start) &&
           last_step_sleeps >= k_waiting_sleeps;
}
