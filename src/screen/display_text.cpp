#include "screen/display_text.h"

#include <cstdint>

#include "platform/host.h"

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Control bytes a terminal obeys in every character set: C0 and DEL.
bool is_c0_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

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
        if (!is_continuation(byte(i))) return 0;
        value = value << 6 | (byte(i) & 0x3F);
    }
    *code_point = value;
    return length;
}

}  // namespace

ShownCharacter shown_character(std::string_view text, std::size_t at, TerminalKind kind) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (kind == TerminalKind::none) return {1, 1, false};
    if (c < 0x80) return {1, 1, is_c0_control(c)};
    // An 8-bit terminal obeys C1 controls as well, such as 0x9B (CSI).
    if (kind == TerminalKind::eight_bit) return {1, 1, c <= 0x9F};
    uint32_t code_point = 0;
    const std::size_t length = utf8_length(text, at, &code_point);
    if (length == 0) return {1, 1, true};
    if (code_point <= 0x9F) return {length, 1, true};
    // A character the locale gives no width is still one cell on screen.
    const int width = host_character_width(code_point);
    return {length, width < 0 ? 1u : static_cast<std::size_t>(width), false};
}

std::size_t shown_columns(std::string_view text, TerminalKind kind) {
    if (kind != TerminalKind::utf8) return text.size();
    std::size_t columns = 0;
    for (std::size_t at = 0; at < text.size();) {
        const ShownCharacter character = shown_character(text, at, kind);
        columns += character.columns;
        at += character.length;
    }
    return columns;
}

std::size_t shown_prefix(std::string_view text, TerminalKind kind, std::size_t columns, std::size_t* used) {
    if (kind != TerminalKind::utf8) {
        const std::size_t length = text.size() < columns ? text.size() : columns;
        *used = length;
        return length;
    }
    std::size_t at = 0;
    std::size_t taken = 0;
    while (at < text.size()) {
        const ShownCharacter character = shown_character(text, at, kind);
        // A zero-width character still fits on a full line: combining
        // marks stay with the letter they belong to.
        if (taken + character.columns > columns) break;
        taken += character.columns;
        at += character.length;
    }
    *used = taken;
    return at;
}

std::size_t show_text(std::string_view text, TerminalKind kind, char* out, std::size_t* columns) {
    std::size_t written = 0;
    std::size_t taken = 0;
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c >= 0x20 && c < 0x7F) {
            out[written++] = static_cast<char>(c);
            ++taken;
            ++at;
            continue;
        }
        const ShownCharacter character = shown_character(text, at, kind);
        if (character.replaced) {
            out[written++] = '?';
        } else {
            for (std::size_t i = 0; i < character.length; ++i) out[written++] = text[at + i];
        }
        taken += character.columns;
        at += character.length;
    }
    *columns = taken;
    return written;
}
