// How many threads fetch item metadata: three in four of the processors
// this process may run on (all of them below four), at most 64, fewer
// under an address-space limit, capped by VD_THREADS.
#include "platform/host_internal.h"

#include <cstdlib>
#include <thread>

#include <sched.h>
#include <sys/resource.h>

namespace {

int g_thread_count = 0;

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

}  // namespace

int host_worker_count() {
    if (g_thread_count == 0) {
        // Not every processor: the kernel does part of the work of each call
        // on its own threads, and a reader of a pipe needs one too. With all
        // of them taken a recursive listing measured half again as long as
        // with three in four.
        const int processors = processor_count();
        int count = processors >= 4 ? processors * 3 / 4 : processors;
        // VD_THREADS caps the pool, for measurements and for shared machines.
        if (const char* text = std::getenv("VD_THREADS")) {
            char* end = nullptr;
            const long wanted = std::strtol(text, &end, 10);
            if (end != text && *end == '\0' && wanted >= 1) count = wanted < processors ? static_cast<int>(wanted) : processors;
        }
        // Under an address-space limit the threads' stacks and read buffers
        // (half a megabyte each) take at most a sixteenth of it, so that
        // they never cost a listing the memory it needs.
        struct rlimit limit;
        if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            const rlim_t affordable = limit.rlim_cur / (16 * 512 * 1024);
            if (affordable < static_cast<rlim_t>(count)) count = affordable < 1 ? 1 : static_cast<int>(affordable);
        }
        g_thread_count = count > 64 ? 64 : count;
    }
    return g_thread_count;
}
