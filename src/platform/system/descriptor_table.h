// The process's table of descriptors, sized ahead of the threads that will
// share it.
#pragma once

#include <cstddef>

/// Makes the descriptor table hold descriptors 0 to count - 1, or as many
/// as the descriptor limit lets be open: the kernel never shrinks it, and
/// growing it once threads share it waits for a grace period, with every
/// thread that opens a descriptor meanwhile. Nothing stays open.
void host_size_descriptor_table(std::size_t count);
