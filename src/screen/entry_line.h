// The listing line of one entry.
#pragma once

#include <cstdint>

#include "entries/file_entry.h"

/// Month texts for 0 to 12; 0 is empty.
extern const char* const month_names[13];

/// Writes the line (two for a name wider than 25 columns) of one entry; a
/// directory is skipped when show_directories is false.
void print_entry(const FileEntry* entry, bool show_directories);
/// Writes the date and time columns, from the day to the two-second count.
void print_date_time(const FileEntry* entry);
/// Writes the four attribute letters r, h, s, a (or '.').
void print_attributes(const FileEntry* entry);
/// Formats value zero-filled to width places, a '-' taking one, into buffer
/// (at least width + 12 bytes) and returns buffer.
char* zero_pad(char* buffer, int32_t value, int width);
