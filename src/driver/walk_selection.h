// What the walk keeps of a directory's files: the class mask and the file
// specifications, in a form any thread may read, so that the search can
// leave out what the walk would drop before fetching its metadata.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/run_state.h"

/// The run's selection, fixed for its walk.
struct WalkSelection {
    uint32_t class_mask = 0;                  ///< as the run state has it
    std::vector<std::string> specifications;  ///< folded like the names, in command-line order
};

/// The selection of the run's settings, made once per walk and kept until
/// the walk's threads are joined.
WalkSelection make_walk_selection(const RunState& state);
/// Whether the walk keeps the item of that name: every directory but "."
/// and "..", and the files the selection selects. Safe on any thread,
/// allocates nothing. context is a WalkSelection.
bool selection_keeps(const void* context, const char* name, std::size_t length, bool is_directory);
