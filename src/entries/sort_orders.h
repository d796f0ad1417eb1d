// The print orders of a directory's entries: directories first, then by
// name, time, extension or size; or the order the search delivered.
#pragma once

#include <cstdint>

/// Sort orders of a directory's entries.
enum SortKey : uint8_t { SORT_NAME = 0, SORT_TIME = 1, SORT_EXTENSION = 2, SORT_SIZE = 3, SORT_NONE = 4 };

/// A directory's print order: positions in its list, in the order shown.
struct PrintOrder {
    int32_t* positions = nullptr;  ///< count of them, malloc'd, the caller's to free; null for an empty list
    int32_t count = 0;             ///< elements of the list
};

/// The print order of the list at handle by sort_key (list order for
/// SORT_NONE or a key of no order); positions is null with count above 0
/// when there was no memory for them.
PrintOrder sort_entries(uint8_t sort_key, int handle);

/// Each comparator takes pointers to two int32_t list positions and
/// returns <0, 0 or >0.
/// Ties: names equal without regard to case.
int compare_by_name(const void* first, const void* second);
/// Ties: the same time stamp to the two seconds.
int compare_by_time(const void* first, const void* second);
/// Ties: files with the same extension; directories with equal names.
int compare_by_extension(const void* first, const void* second);
/// Ties: the same size and equal names.
int compare_by_size(const void* first, const void* second);

