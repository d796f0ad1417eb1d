// Where a step of the walk meets a failed allocation: the standard
// library's std::bad_alloc, thrown anywhere inside the step, becomes the
// step's result. Steps are a directory's listing (on a worker or on the
// walk's thread), the walk's reading ahead, and each directory search call.
// The failure is thrown no further: what the step was for is either done
// later (reading ahead) or answered as "not enough memory" to the caller.
#pragma once

#include <new>

/// Runs step; false when it ran short of memory.
template <typename Step>
bool step_fits_in_memory(Step&& step) noexcept {
    try {
        step();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}
