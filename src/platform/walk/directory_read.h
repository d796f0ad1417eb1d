// Reading one directory: every name into one arena, one fixed-size record
// per item, and the byte order of names.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/// One item of a directory: small, as a directory may hold millions.
struct ItemRecord {
    uint64_t size;        ///< size in bytes
    uint32_t name_offset; ///< where the name starts in the arena
    uint32_t ea_list;     ///< extended-attribute list size
    uint16_t date;        ///< last-write date word
    uint16_t time;        ///< last-write time word
    uint8_t name_length;  ///< its length, at most 255
    uint8_t kind : 4;     ///< the type the directory read gave (a d_type), if any
    bool present : 1;     ///< false when its metadata could not be had (error says why) or the walk dropped it
    uint8_t attributes;   ///< FILE_* bits, and k_attributes_unread
    uint8_t error;        ///< the errno of what could not be had, its metadata or its attribute list; 0: none
};

// A directory of a million items holds a million of these at once.
static_assert(sizeof(ItemRecord) == 24, "an item record takes three words");

/// In attributes: its attribute list could not be read (error says why).
constexpr uint8_t k_attributes_unread = 0x80;

/// An errno as an item keeps it: one that would not fit is an I/O error.
inline uint8_t item_errno(int error) { return error > 0 && error < 256 ? static_cast<uint8_t>(error) : EIO; }

/// An errno as a loss: 0 for what had simply gone (ENOENT, ENOTDIR).
inline int error_if_lost(int error) { return error == ENOENT || error == ENOTDIR ? 0 : error; }
/// The errno that kept a missing item's metadata from the walk, as a loss.
inline int item_error(const ItemRecord& item) { return item.present ? 0 : error_if_lost(item.error); }
/// Marks the item missing, for error (0: nothing was lost).
inline void set_item_missing(ItemRecord& item, int error) {
    item.present = false;
    item.error = error == 0 ? 0 : item_errno(error);
}

/// Identity of an item that may be a subdirectory, kept for those alone.
struct ItemIdentity {
    uint64_t device;  ///< the file system it is on
    uint64_t inode;   ///< its number there
};

/// A thread's own buffer for reading directories, kept between them: it
/// grows from first_bytes to full_bytes once a directory fills half of it.
struct ReadBuffer {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::size_t first_bytes = 0;  ///< from the walk's tuning
    std::size_t full_bytes = 0;   ///< from the walk's tuning
};

/// Appends every name of the open directory fd to names, zero-terminated,
/// and a record per name to items; false, with errno set, when reading
/// fails (what was read stays). Throws std::bad_alloc.
bool read_directory_names(int fd, ReadBuffer& buffer, std::string& names, std::vector<ItemRecord>& items);
/// Items per block: a block's memory goes as soon as its items are handed out.
constexpr std::size_t k_block_items = 16384;

/// Up to k_block_items consecutive items of a directory, with their names:
/// an item's name_offset counts from the start of its block's names.
struct ItemBlock {
    std::unique_ptr<ItemRecord[]> items;  ///< null once released
    std::unique_ptr<char[]> names;        ///< each zero-terminated
};

/// The items as read (a name and a kind), in ascending byte order of names,
/// into blocks of their own; items and names are left empty. Throws
/// std::bad_alloc.
void sort_into_blocks(std::string& names, std::vector<ItemRecord>& items, std::vector<ItemBlock>& blocks);
/// Whether the directory read called the item a directory.
bool item_read_as_directory(const ItemRecord& item);
/// Whether the item may be a directory: the read said so or did not know.
bool item_may_be_directory(const ItemRecord& item);
