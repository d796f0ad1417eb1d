// How many threads a walk runs. On a local disk the calls are processor
// work: three in four of the processors this process may run on (all below
// four). Calls that wait (a share, a cold disk) get more in flight, up to
// 64. VD_THREADS=n fixes n, 1 to 64; another value is reported and the
// default taken. Counted when a walk starts.
#include "platform/walk/thread_count.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <sched.h>
#include <sys/resource.h>

namespace {

int processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? static_cast<int>(hardware) : 1;
}

// What VD_THREADS asks for.
struct ThreadsAsked {
    const char* text = nullptr;  ///< its value; null when unset or empty
    int count = 0;               ///< the count it gives, 1 to most; 0 for none
    bool too_many = false;       ///< a number above most, taken as most
};

ThreadsAsked asked_threads(int most) {
    ThreadsAsked asked;
    const char* text = std::getenv("VD_THREADS");
    if (text == nullptr || text[0] == '\0') return asked;
    asked.text = text;
    char* end = nullptr;
    errno = 0;
    const long wanted = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || wanted < 1) return asked;
    asked.too_many = wanted > most || errno == ERANGE;
    asked.count = asked.too_many ? most : static_cast<int>(wanted);
    return asked;
}

}  // namespace

WalkThreads host_walk_threads(const WalkTuning& tuning) {
    WalkThreads counts;
    const int processors = processor_count();
    counts.start = processors >= tuning.processors_all_below ? processors * tuning.processor_share_of_4 / 4 : processors;
    counts.watching = processors >= 2 ? processors * tuning.watching_share_of_4 / 4 : 1;
    // More at work than the default only take turns with the walk.
    counts.running = std::max(counts.start - 1, 1);
    counts.most = tuning.most_threads;
    const ThreadsAsked asked = asked_threads(tuning.most_threads);
    if (asked.count > 0) counts.start = counts.most = asked.count;
    // Under an address-space limit threads take a share, never a listing's room.
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const rlim_t affordable = limit.rlim_cur / (tuning.address_space_share * tuning.bytes_per_thread);
        const int cap = static_cast<int>(std::clamp<rlim_t>(affordable, 1, static_cast<rlim_t>(tuning.most_threads)));
        counts.most = std::min(counts.most, cap);
        counts.start = std::min(counts.start, cap);
    }
    counts.start = std::min(counts.start, tuning.most_threads);
    return counts;
}

WalkSetup host_walk_setup() { return {&k_walk_tuning, host_walk_threads(k_walk_tuning)}; }

bool host_worker_setting_note(char* note, std::size_t size) {
    const int most = k_walk_tuning.most_threads;
    const ThreadsAsked asked = asked_threads(most);
    if (asked.text == nullptr || (asked.count > 0 && !asked.too_many)) return false;
    const int shown = static_cast<int>(std::min<std::size_t>(std::strlen(asked.text), 64));
    const int start = host_walk_threads(k_walk_tuning).start;
    if (asked.too_many)
        std::snprintf(note, size, "VD_THREADS=%.*s is more than %d; using %d threads", shown, asked.text, most, start);
    else
        std::snprintf(note, size, "VD_THREADS=%.*s is not a number from 1 to %d; using the default, %d threads at first",
                      shown, asked.text, most, start);
    return true;
}
