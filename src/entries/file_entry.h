// The record of one directory item, its type class, and how a search
// result becomes one.
#pragma once

#include <cstdint>

#include "entries/name_arena.h"
#include "platform/search_item.h"

/// Type classes, one bit each, as the class mask selects them.
enum TypeClass : int32_t {
    TYPE_PROGRAM = 1,
    TYPE_GRAPHIC = 2,
    TYPE_ARCHIVE = 4,
    TYPE_TEXT = 8,
    TYPE_DIRECTORY = 16,
    TYPE_OTHER = 32,
};

/// Class-mask bits beyond the type classes: files that match a user file
/// specification, and everything.
constexpr uint32_t CLASS_BY_SPECIFICATION = 64;
constexpr uint32_t CLASS_EVERYTHING = 128;

/// One directory item, the payload of one element of a directory's list.
/// The date and time fields take a byte each, the most any of them holds,
/// so that a directory of a million entries needs 40 bytes for each.
struct FileEntry {
    char* name;          ///< copy of the item's name, held by the directory's name arena
    uint64_t size;       ///< size in bytes
    uint32_t ea_size;    ///< extended-attribute size as listed
    uint32_t attributes; ///< the item's FILE_* bits, unchanged
    int32_t type_class;  ///< one TypeClass value
    uint8_t year;        ///< years since 1900 (80..207)
    uint8_t month;       ///< 1..12 in a sound time stamp, 0..15 possible
    uint8_t day;         ///< 1..31, 0 possible
    uint8_t hour;        ///< 0..23, up to 31 possible
    uint8_t minute;      ///< 0..59, up to 63 possible
    uint8_t twosecs;     ///< the two-second count as stored, 0..29, up to 31 possible
};

/// Fills every field of entry from one search result, the name copied into
/// the arena, which owns it then.
void fill_entry_in(FileEntry* entry, const FILEFINDBUF4* result, NameArena* arena);
/// Sets type_class from the attributes and the name's extension.
void classify_entry(FileEntry* entry);
/// The entry's name from its first '.', or null when it has none.
const char* find_extension(const FileEntry* entry);
/// Whether fill_entry_in found no memory for the name copy.
bool entry_name_missing(const FileEntry* entry);

/// Whether the entry is a directory (its class is exactly the directory class).
inline bool entry_is_directory(const FileEntry* entry) { return entry->type_class == TYPE_DIRECTORY; }
