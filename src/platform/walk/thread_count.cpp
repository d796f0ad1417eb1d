// How many threads fetch item metadata. On a local disk the calls are
// processor work: three in four of the processors this process may run on
// (all of them below four). A file system that makes them wait (a network
// share, a cold disk) is answered with more requests in flight instead, up
// to 64. VD_THREADS=n fixes the number at n, 1 to 64, whatever the
// processors; any other value is reported and the default taken (64 for
// a larger number). Under an address-space limit there are fewer.
#include "platform/walk/thread_count.h"
#include "platform/walk/walk_pace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <sched.h>
#include <sys/resource.h>

namespace {


struct ThreadCounts {
    int start = 0;  ///< threads at first, the walk's own included
    int most = 0;   ///< threads the pool may grow to
    int watching = 1;  ///< idle workers that may spin at once
    int running = 1;   ///< workers that run steps at once while none waits for the file system
};

int processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? static_cast<int>(hardware) : 1;
}

// What VD_THREADS asks for.
struct ThreadsAsked {
    const char* text = nullptr;  ///< its value; null when unset or empty
    int count = 0;               ///< the count it gives, 1 to 64; 0 for none
    bool too_many = false;       ///< a number above 64, taken as 64
};

ThreadsAsked asked_threads() {
    ThreadsAsked asked;
    const char* text = std::getenv("VD_THREADS");
    if (text == nullptr || text[0] == '\0') return asked;
    asked.text = text;
    char* end = nullptr;
    errno = 0;
    const long wanted = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || wanted < 1) return asked;
    asked.too_many = wanted > k_walk_tuning.most_threads || errno == ERANGE;
    asked.count = asked.too_many ? k_walk_tuning.most_threads : static_cast<int>(wanted);
    return asked;
}

ThreadCounts count_threads() {
    ThreadCounts counts;
    const WalkTuning& tuning = k_walk_tuning;
    const int processors = processor_count();
    counts.start = processors >= tuning.processors_all_below
                       ? processors * tuning.processor_share_of_4 / 4
                       : processors;
    counts.watching = processors >= 2 ? processors * tuning.watching_share_of_4 / 4 : 1;
    // Workers at work beyond those of the default only take turns with the
    // walk, which is the run's critical path, whatever VD_THREADS allows.
    counts.running = counts.start > 1 ? counts.start - 1 : 1;
    counts.most = k_walk_tuning.most_threads;
    const ThreadsAsked asked = asked_threads();
    if (asked.count > 0) counts.start = counts.most = asked.count;
    // Under an address-space limit the threads' stacks and read buffers
    // take at most a share of it, so that they never cost a listing the
    // memory it needs.
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const rlim_t affordable = limit.rlim_cur / (tuning.address_space_share * tuning.bytes_per_thread);
        const int cap = affordable < 1 ? 1 : affordable < static_cast<rlim_t>(k_walk_tuning.most_threads) ? static_cast<int>(affordable) : k_walk_tuning.most_threads;
        if (counts.start > cap) counts.start = cap;
        if (counts.most > cap) counts.most = cap;
    }
    if (counts.start > k_walk_tuning.most_threads) counts.start = k_walk_tuning.most_threads;
    return counts;
}

// Counted when asked, which is once a walk, when its pool is made: a few
// system calls, and nothing kept between.
ThreadCounts thread_counts() { return count_threads(); }

}  // namespace

int host_worker_count() { return thread_counts().start; }

bool host_worker_setting_note(char* note, std::size_t size) {
    const ThreadsAsked asked = asked_threads();
    if (asked.text == nullptr || (asked.count > 0 && !asked.too_many)) return false;
    const std::size_t length = std::strlen(asked.text);
    const int shown = static_cast<int>(length < 64 ? length : 64);
    const int start = thread_counts().start;
    if (asked.too_many)
        std::snprintf(note, size, "VD_THREADS=%.*s is more than %d; using %d threads", shown, asked.text,
                      k_walk_tuning.most_threads, start);
    else
        std::snprintf(note, size, "VD_THREADS=%.*s is not a number from 1 to %d; using the default, %d threads at first",
                      shown, asked.text, k_walk_tuning.most_threads, start);
    return true;
}

int host_worker_limit() { return thread_counts().most; }

int host_watching_workers() { return thread_counts().watching; }

int host_running_workers() { return thread_counts().running; }
