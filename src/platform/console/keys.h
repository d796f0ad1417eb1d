// The bytes a terminal sends for one key press, turned into the old
// system's key codes. Pure, so every case is a table row.
#pragma once

#include <cstddef>

constexpr int k_key_enter = 13;  ///< a terminal sends Enter as CR
constexpr int k_key_escape = 27;
constexpr int k_key_extended = 0xE0;  ///< a cursor or function key; its scan code follows
constexpr int k_scan_unknown = 0xFF;  ///< scan code of an extended key that has none
constexpr std::size_t k_longest_key = 72;  ///< the most bytes one key may take

/// One key decoded from the start of the bytes that arrived together.
struct DecodedKey {
    int code = -1;        ///< a byte, a code point, Escape or k_key_extended
    int scan_code = -1;   ///< after k_key_extended, its scan code; else -1
    std::size_t used = 0; ///< bytes of the input the key took, at least 1
};

/// Decodes the first key of bytes[0 .. count), count > 0. A sequence cut
/// short is a key whose scan code is unknown; a character cut short is its
/// first byte.
DecodedKey decode_key(const unsigned char* bytes, std::size_t count);
/// Whether a key starting with byte may take more bytes than this one.
bool key_may_continue(unsigned char byte);
