// The green header of each directory and the boxed summary of the run.
#pragma once

#include <cstdint>
#include <string_view>

/// What the summary box shows of the run.
struct RunTotals {
    uint64_t file_count = 0;           ///< non-directory entries printed
    unsigned __int128 total_size = 0;  ///< bytes of those entries
    unsigned __int128 total_ea = 0;    ///< extended-attribute sizes of every printed entry
};

/// Writes the header for the directory at path: 75 path characters a
/// line, green.
void print_directory_header(std::string_view path);
/// Writes the three-row summary box of the run totals.
void print_summary(const RunTotals& totals);
