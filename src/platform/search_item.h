// One item as a directory search delivers it: all the entry record needs.
#pragma once

#include <cstddef>
#include <cstdint>

/// attrFile's bits.
constexpr uint32_t FILE_READONLY = 0x01;
constexpr uint32_t FILE_HIDDEN = 0x02;
constexpr uint32_t FILE_SYSTEM = 0x04;
constexpr uint32_t FILE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ARCHIVED = 0x20;

/// One item delivered by a directory search.
struct FILEFINDBUF4 {
    uint16_t fdateLastWrite;  ///< (year - 1980) << 9 | month << 5 | day, local time
    uint16_t ftimeLastWrite;  ///< hour << 11 | minute << 5 | seconds / 2
    uint64_t cbFile;          ///< size in bytes
    uint32_t attrFile;        ///< FILE_* bits
    uint32_t cbList;          ///< extended-attribute list size, 4 when there are none
    uint8_t cchName;          ///< length of achName (names are at most 255 bytes)
    char achName[256];        ///< the name's bytes, zero-terminated
};

/// A directory but not "." or "..": the one test for the driver's descent,
/// the walk's keep rule and its reading ahead, so that they cannot disagree.
inline bool search_item_enters(bool is_directory, const char* name, std::size_t length) {
    return is_directory && !(length == 1 && name[0] == '.') && !(length == 2 && name[0] == '.' && name[1] == '.');
}
