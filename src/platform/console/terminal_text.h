// Which characters of a text a terminal must not be sent as they are, so
// that a name or a message cannot steer it. The screen shows names by these
// rules, and messages on a terminal's standard error follow them too.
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

/// Whether c is a control that a terminal obeys in every character set:
/// C0 or DEL.
inline bool is_c0_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

/// The character of text that starts at byte at (below text.size()) on a
/// terminal whose locale is UTF-8 (utf8) or another. With UTF-8, every byte
/// that is not part of a valid sequence and every character below U+00A0
/// but the printable ASCII ones is masked; otherwise each byte is one
/// character, masked when it is 0x00-0x1F or 0x7F or above.
TerminalCharacter terminal_character(std::string_view text, std::size_t at, bool utf8);
