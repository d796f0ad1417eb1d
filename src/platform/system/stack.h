// The stack the walk needs, whatever the process's limit.
#pragma once

#include <cstddef>

/// Runs function(argument) with at least bytes of stack: the process's own
/// when its limit leaves room, else a thread's while the caller waits. 0
/// once it has run; else the errno-style value of what failed.
int host_run_with_stack(std::size_t bytes, void (*function)(void*), void* argument);
