// What of a text a terminal is sent as it is.
#include "platform/console/terminal_text.h"

namespace {

// Length of the valid UTF-8 sequence at text[at], 0 when there is none:
// no overlong forms, no surrogates, nothing beyond U+10FFFF.
std::size_t utf8_length(std::string_view text, std::size_t at, uint32_t* code_point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    uint32_t value;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        value = value << 6 | (byte(i) & 0x3F);
    }
    *code_point = value;
    return length;
}

}  // namespace

TerminalCharacter terminal_character(std::string_view text, std::size_t at, bool utf8) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) return {1, is_c0_control(c), c};
    // An 8-bit terminal obeys C1 controls too, such as 0x9B (CSI), and draws
    // other bytes in a character set we cannot know, some in several cells or
    // none: '?', as ls shows them, keeps one column a byte.
    if (!utf8) return {1, true, c};
    uint32_t code_point = 0;
    const std::size_t length = utf8_length(text, at, &code_point);
    if (length == 0) return {1, true, c};
    if (code_point <= 0x9F) return {length, true, c};
    return {length, false, code_point};
}
