// The stack the walk needs, whatever the process's limit.
#pragma once

#include <cstddef>

/// Runs function(argument) with at least bytes of stack: on the process's
/// own stack when its limit leaves room, else on a thread made for it while
/// the caller waits. 0 once it has run; else the errno-style value of what
/// failed: making such a stack, before function ran, or waiting for it.
int host_run_with_stack(std::size_t bytes, void (*function)(void*), void* argument);
