// Which characters a terminal must not be sent as they are, so that a name
// or a message cannot steer it: the screen's names and messages on a
// terminal's standard error follow these rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

/// One character of a text as a terminal is sent it.
struct TerminalCharacter {
    std::size_t length;   ///< bytes of the text it takes, at least 1
    bool masked;          ///< sent as a single '?' instead of its bytes
    uint32_t code_point;  ///< its code point when valid UTF-8 and not masked, else its first byte
};

/// Whether c is a control a terminal obeys in every character set: C0 or DEL.
inline bool is_c0_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

/// The character of text at byte at (below text.size()). With a UTF-8
/// locale (utf8), bytes of no valid sequence and characters below U+00A0 but
/// printable ASCII are masked; otherwise each byte is one character, masked
/// when 0x00-0x1F or 0x7F and above.
TerminalCharacter terminal_character(std::string_view text, std::size_t at, bool utf8);
