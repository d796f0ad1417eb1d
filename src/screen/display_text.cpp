// Characters of names and paths as a terminal is sent them: masked bytes,
// screen columns from the locale, and prefixes that fit a line.
#include "screen/display_text.h"

#include <cstdint>

#include "platform/host.h"
#include "platform/console/terminal_text.h"

ShownCharacter shown_character(std::string_view text, std::size_t at, TerminalKind kind) {
    if (kind == TerminalKind::none) return {1, 1, false};
    const TerminalCharacter character = terminal_character(text, at, kind == TerminalKind::utf8);
    if (character.masked || kind != TerminalKind::utf8 || character.code_point < 0x80)
        return {character.length, 1, character.masked};
    // A character the locale gives no width is still one cell on screen.
    const int width = host_character_width(character.code_point);
    return {character.length, width < 0 ? 1u : static_cast<std::size_t>(width), false};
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
        if (c < 0x80 && !is_c0_control(c)) {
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
