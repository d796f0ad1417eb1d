// Reading one directory: every name into one arena, one fixed-size record
// per item, and the byte order of names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// One item of a directory: fixed-size and small, as a directory may hold
/// millions; its name kept in the directory's arena.
struct ItemRecord {
    uint64_t size;        ///< size in bytes
    uint32_t name_offset; ///< where the name starts in the arena
    uint32_t ea_list;     ///< extended-attribute list size
    uint16_t date;        ///< last-write date word
    uint16_t time;        ///< last-write time word
    uint8_t name_length;  ///< its length, at most 255
    uint8_t kind;         ///< the type the directory read gave, if any
    uint8_t attributes;   ///< FILE_* bits
    bool present;         ///< false when the item vanished before its lstat
};

/// Identity of an item that may be a subdirectory, checked when the walk
/// enters it; kept apart, for those items only.
struct ItemIdentity {
    uint64_t device;  ///< the file system it is on
    uint64_t inode;   ///< its number there
};

/// Appends every name of the open directory fd to names, each
/// zero-terminated, and one record per name to items; false when reading
/// fails. Throws std::bad_alloc when the names do not fit in memory.
bool read_directory_names(int fd, std::string& names, std::vector<ItemRecord>& items);
/// Puts the items in ascending byte order of their names.
void sort_items_by_name(const std::string& names, std::vector<ItemRecord>& items);
/// Whether the directory read called the item a directory.
bool item_read_as_directory(const ItemRecord& item);
/// Whether the item may be a directory: the read said so or did not know.
bool item_may_be_directory(const ItemRecord& item);
/// A name holding a backslash could lead the walk out of its tree: such an
/// item is never taken for a directory.
bool name_can_be_directory(const char* name, std::size_t length);
