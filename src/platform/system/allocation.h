// Where a failed allocation may be answered by its caller: a scope in which
// operator new throws rather than ending the run.
#pragma once


/// While one lives, a failed allocation on this thread throws std::bad_alloc
/// (or makes a nothrow allocation return null) instead of ending the run.
struct AllocationMayFail {
    AllocationMayFail();
    ~AllocationMayFail();
    AllocationMayFail(const AllocationMayFail&) = delete;
    AllocationMayFail& operator=(const AllocationMayFail&) = delete;
};
/// Whether this thread is inside such a scope.
bool allocation_may_fail_here();
