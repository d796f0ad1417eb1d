// The scopes in which a failed allocation is thrown to its caller.
#include "platform/system/allocation.h"

namespace {

// Scopes open on this thread: a thread's own.
thread_local int t_scopes = 0;

}  // namespace

AllocationMayFail::AllocationMayFail() { ++t_scopes; }

AllocationMayFail::~AllocationMayFail() { --t_scopes; }

bool allocation_may_fail_here() { return t_scopes > 0; }
