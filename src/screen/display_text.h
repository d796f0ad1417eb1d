// How the bytes of names and paths reach a terminal: which of them are shown
// as '?' so that a name cannot steer the terminal, and how many screen
// columns each character takes, so that the listing's columns line up.
#pragma once

#include <cstddef>
#include <string_view>

/// What standard output is, as far as names are concerned.
enum class TerminalKind {
    none,       ///< a file or pipe: every byte as it is, one column each
    eight_bit,  ///< a terminal whose locale is not UTF-8: one column per byte
    utf8,       ///< a UTF-8 terminal: columns as wcwidth gives them
};

/// One character of a text as the terminal is sent it.
struct ShownCharacter {
    std::size_t length;   ///< bytes of the text it takes, at least 1
    std::size_t columns;  ///< screen columns it takes
    bool replaced;        ///< sent as a single '?' instead of its bytes
};

/// The character of text that starts at byte at (below text.size()).
ShownCharacter shown_character(std::string_view text, std::size_t at, TerminalKind kind);
/// Screen columns that text takes.
std::size_t shown_columns(std::string_view text, TerminalKind kind);
/// Bytes at the start of text whose characters fit in columns, cut only
/// between characters; *used gets the columns they take.
std::size_t shown_prefix(std::string_view text, TerminalKind kind, std::size_t columns, std::size_t* used);
/// Writes text as the terminal is sent it into out, which has room for
/// text.size() bytes (the result is never longer); returns the bytes
/// written and sets *columns to the screen columns they take.
std::size_t show_text(std::string_view text, TerminalKind kind, char* out, std::size_t* columns);
