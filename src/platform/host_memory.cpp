// What happens when an allocation fails. Inside the host layer's own work
// (and always on its worker threads) the failure is thrown to be caught
// where it can be answered; anywhere else, what was read ahead is given
// back first, and when nothing is left to give the run ends cleanly.
#include "platform/host.h"
#include "platform/host_internal.h"

#include <new>

namespace {

thread_local int t_soft_depth = 0;
thread_local bool t_releasing = false;

void on_allocation_failure() {
    if (t_soft_depth > 0) throw std::bad_alloc();
    if (!t_releasing) {
        t_releasing = true;
        const bool released = host_release_memory();
        t_releasing = false;
        if (released) return;  // operator new tries again
    }
    host_fail_memory();
}

}  // namespace

AllocationMayFail::AllocationMayFail() { ++t_soft_depth; }

AllocationMayFail::~AllocationMayFail() { --t_soft_depth; }

void host_install_memory_handler() { std::set_new_handler(on_allocation_failure); }
