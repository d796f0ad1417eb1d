// Where a step of the walk (a listing, a plan of the read-ahead, a search
// call) meets a failed allocation: std::bad_alloc becomes its result,
// thrown no further; the step is done later or answered as "not enough
// memory".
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
