// The process's table of descriptors, sized ahead of the threads that will
// share it.
#pragma once

#include <cstddef>

/// Grows the table to hold descriptors 0 to count - 1, or as many as the
/// limit allows: the kernel never shrinks it, and growing it once threads
/// share it waits for an RCU grace period, as does every thread opening a
/// descriptor meanwhile. Nothing stays open.
void host_size_descriptor_table(std::size_t count);
