// A fixed pool of worker threads that runs one chunked job at a time; the
// search uses it to fetch the metadata of a directory's items in parallel.
#include "platform/host_internal.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <sched.h>

namespace {

struct Job {
    ChunkFunction function = nullptr;
    void* context = nullptr;
    std::size_t count = 0;
    std::size_t chunk = 1;
    std::atomic<std::size_t> next{0};
};

struct Pool {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    Job* job = nullptr;
    unsigned long generation = 0;
    unsigned busy = 0;
    bool started = false;
};

Pool* g_pool = nullptr;
int g_thread_count = 0;

// Runs chunks of the job until none is left.
void run_chunks(Job& job) {
    for (;;) {
        const std::size_t begin = job.next.fetch_add(job.chunk, std::memory_order_relaxed);
        if (begin >= job.count) return;
        const std::size_t end = begin + job.chunk < job.count ? begin + job.chunk : job.count;
        job.function(job.context, begin, end);
    }
}

void worker_loop(Pool* pool) {
    unsigned long seen = 0;
    std::unique_lock<std::mutex> lock(pool->mutex);
    for (;;) {
        pool->wake.wait(lock, [&] { return pool->generation != seen; });
        seen = pool->generation;
        Job* job = pool->job;
        if (job == nullptr) continue;
        ++pool->busy;
        lock.unlock();
        run_chunks(*job);
        lock.lock();
        if (--pool->busy == 0) pool->done.notify_one();
    }
}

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
        int count = processor_count();
        // VD_THREADS caps the pool, for measurements and for shared machines.
        if (const char* text = std::getenv("VD_THREADS")) {
            char* end = nullptr;
            const long wanted = std::strtol(text, &end, 10);
            if (end != text && *end == '\0' && wanted >= 1) count = wanted < count ? static_cast<int>(wanted) : count;
        }
        g_thread_count = count > 64 ? 64 : count;
    }
    return g_thread_count;
}

void host_run_chunked(std::size_t count, std::size_t chunk, ChunkFunction function, void* context) {
    if (chunk == 0) chunk = 1;
    const int threads = host_worker_count();
    if (threads <= 1 || count <= chunk) {
        function(context, 0, count);
        return;
    }
    if (g_pool == nullptr) {
        // Lives until the process ends; the threads sleep between jobs.
        g_pool = new Pool;
    }
    Pool* pool = g_pool;
    if (!pool->started) {
        pool->started = true;
        for (int i = 1; i < threads; ++i) {
            std::thread thread(worker_loop, pool);
            thread.detach();
        }
    }
    Job job;
    job.function = function;
    job.context = context;
    job.count = count;
    job.chunk = chunk;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->job = &job;
        ++pool->generation;
    }
    pool->wake.notify_all();
    run_chunks(job);
    std::unique_lock<std::mutex> lock(pool->mutex);
    // A worker that woke late finds no chunk left and leaves at once; none
    // may still hold the job when it goes out of scope.
    pool->job = nullptr;
    pool->done.wait(lock, [&] { return pool->busy == 0; });
}
