// What a failed allocation does, in one place for the whole program:
// - Where a caller can do without what it asked for (a directory's list
//   element, name or print order; the output buffer's growth; a search
//   that cannot hold its directory), the allocation says so by its result,
//   and the caller tries once more through host_retry_after_release, after
//   what was read ahead is given back. Failing again, the directory shows
//   its header only with "vd: not enough memory to list <path>", and the
//   run goes on and ends with status 1.
// - Inside the directory search (AllocationMayFail) and always on the
//   walk's worker threads, operator new throws std::bad_alloc, caught in
//   two places only: a directory's listing marks its work failed, and a
//   search answers ERROR_NOT_ENOUGH_MEMORY, which gives the result above.
// - Anywhere else, operator new's handler below gives back what was read
//   ahead and lets it try again; with nothing left to give, the run ends
//   with "vd: not enough memory", what was written flushed and the
//   terminal restored.
// - When even the exception cannot be had (libstdc++ ends the run through
//   std::terminate then), the run ends the same way.
#include "platform/system/memory_handler.h"
#include "platform/console/terminal.h"
#include "platform/system/allocation.h"
#include "platform/system/process.h"
#include "platform/system/walk_hooks.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>

#include <unistd.h>

namespace {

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
    if (allocation_may_fail_here()) throw std::bad_alloc();
    if (!t_releasing) {
        t_releasing = true;
        const bool released = host_walk_hooks().release_memory();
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
        host_walk_hooks().hand_memory_failure();
        if (!ending.exchange(true)) host_fail_memory();
        _exit(1);  // a terminate while the run already ends
    }
    host_restore_terminal();
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

}  // namespace

void host_install_memory_handler() {
    std::set_new_handler(on_allocation_failure);
    const std::terminate_handler previous = std::set_terminate(on_terminate);
    if (previous != on_terminate) g_previous_terminate = previous;
}
