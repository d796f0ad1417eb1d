// The run's settings and totals, and the process-wide output settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "entries/sort_orders.h"
#include "platform/host.h"
#include "screen/output_settings.h"

/// The settings and totals of the run; exactly one exists.
struct RunState {
    std::string path;                  ///< starting directory of the walk, in the system's syntax
    const char* current_dir = nullptr; ///< path of the directory being listed, not owned
    uint64_t file_count = 0;           ///< non-directory entries printed in the run
    unsigned __int128 total_size = 0;  ///< bytes of those entries; wide enough never to wrap
    unsigned __int128 total_ea = 0;    ///< extended-attribute sizes of every printed entry
    uint8_t sort_key = SORT_NAME;      ///< a SortKey
    uint32_t class_mask = 0;           ///< type-class bits, 64 by specification, 128 everything
    uint8_t recurse = 0;               ///< 1: descend into subdirectories
    int pattern_list = -1;             ///< list handle of the file specifications
    int32_t* order = nullptr;          ///< print order of the current directory's list
    int32_t entry_count = 0;           ///< elements of the current directory's list
    bool path_known = true;            ///< false when path is only the drive, its directory unknown
    /// The directory argument, as typed, whose kind could not be told:
    /// nothing is listed. Not owned: one of the program's arguments.
    const char* unopened_argument = nullptr;
    int unopened_error = 0;            ///< the errno value that kept it from being told
    HostWalk* walk = nullptr;          ///< the walk in progress, owned by the start directory's listing
    std::vector<SearchFailure> unread; ///< what the current directory's search could not read, in order

    /// The start values above, then init_run_state.
    RunState();
    ~RunState();  ///< frees the pattern list
    RunState(const RunState&) = delete;
    RunState& operator=(const RunState&) = delete;
};

/// The constructor's work: the path from the current drive and directory,
/// the list store's messages sent to the output stream, a list for the
/// specifications, and the output settings put back to their start values.
/// Called once, on a state that holds its start values.
RunState& init_run_state(RunState& state);
