// What happens when an allocation fails. Inside the host layer's own work
// (and always on its worker threads) the failure is thrown to be caught
// where it can be answered; anywhere else, what was read ahead is given
// back first, and when nothing is left to give the run ends cleanly.
// When even the exception cannot be had (libstdc++ ends the run through
// std::terminate then), the run still ends as out of memory.
#include "platform/host.h"
#include "platform/host_internal.h"
#include "platform/host_pool.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>

#include <unistd.h>

namespace {

thread_local int t_soft_depth = 0;
thread_local bool t_releasing = false;
// Non-zero while the new-handler runs on this thread: a terminate from
// inside it is a failed allocation that could not be thrown.
thread_local int t_failing = 0;

std::terminate_handler g_previous_terminate = nullptr;

struct FailingAllocation {
    FailingAllocation() { ++t_failing; }
    ~FailingAllocation() { --t_failing; }
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;
};

void on_allocation_failure() {
    const FailingAllocation failing;
    if (t_soft_depth > 0) throw std::bad_alloc();
    if (!t_releasing) {
        t_releasing = true;
        const bool released = host_release_memory();
        t_releasing = false;
        if (released) return;  // operator new tries again
    }
    host_fail_memory();
}

bool terminated_by_memory() {
    if (t_failing > 0) return true;
    if (!std::current_exception()) return false;
    // The exception terminate was called for counts as being handled here.
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return true;
    } catch (...) {
        return false;
    }
}

[[noreturn]] void on_terminate() {
    static std::atomic<bool> ending{false};
    if (terminated_by_memory()) {
        // Only the walk's thread may write out what is buffered; a worker
        // leaves the end of the run to it.
        hand_memory_failure_to_walk();
        if (!ending.exchange(true)) host_fail_memory();
        _exit(1);  // a terminate while the run already ends
    }
    host_restore_terminal();
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

}  // namespace

AllocationMayFail::AllocationMayFail() { ++t_soft_depth; }

AllocationMayFail::~AllocationMayFail() { --t_soft_depth; }

void host_install_memory_handler() {
    std::set_new_handler(on_allocation_failure);
    const std::terminate_handler previous = std::set_terminate(on_terminate);
    if (previous != on_terminate) g_previous_terminate = previous;
}
