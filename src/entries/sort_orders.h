// The print orders of a directory's entries: directories first, then by
// name, time, extension or size; or the order the search delivered.
#pragma once

#include <cstdint>

struct RunState;

/// Sort orders of a directory's entries.
enum SortKey : uint8_t { SORT_NAME = 0, SORT_TIME = 1, SORT_EXTENSION = 2, SORT_SIZE = 3, SORT_NONE = 4 };

/// Sets entry_count and builds order, sorted by sort_key (list order for none).
void sort_entries(RunState& state, int handle);

/// Each comparator takes two elements of order and returns <0, 0 or >0.
/// Ties: names equal without regard to case.
int compare_by_name(const void* first, const void* second);
/// Ties: the same time stamp to the two seconds.
int compare_by_time(const void* first, const void* second);
/// Ties: files with the same extension; directories with equal names.
int compare_by_extension(const void* first, const void* second);
/// Ties: the same size and equal names.
int compare_by_size(const void* first, const void* second);

