// The old system's text rules, shared by every layer: its two path
// separators, case folding that knows only the letters A to Z, and the
// number that stands for a name's first bytes in a sort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

/// Whether c separates path components: a backslash or a slash.
inline bool is_separator(char c) { return c == '\\' || c == '/'; }

/// c with A to Z turned into a to z; every other byte unchanged.
constexpr char fold_letter(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

/// Folds the letters A to Z of text in place.
inline void fold_letters(std::string& text) {
    for (char& c : text) c = fold_letter(c);
}

/// Folds the letters A to Z of a zero-terminated text in place.
inline void fold_letters(char* text) {
    for (; *text != '\0'; ++text) *text = fold_letter(*text);
}

/// Case-blind comparison folding only A to Z, bytes taken unsigned: <0, 0 or >0.
inline int compare_ignoring_case(const char* a, const char* b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    for (;; ++x, ++y) {
        const int cx = static_cast<unsigned char>(fold_letter(static_cast<char>(*x)));
        const int cy = static_cast<unsigned char>(fold_letter(static_cast<char>(*y)));
        if (cx != cy || cy == 0) return cx - cy;
    }
}

/// The first eight bytes of a zero-terminated name, letters A to Z folded
/// when fold is set, as one big-endian number filled with zeros: the
/// numbers of two names order as their first eight bytes do, taken
/// unsigned, a shorter name first. Equal numbers leave it to the rest.
inline uint64_t name_prefix_key(const char* name, bool fold) {
    uint64_t key = 0;
    std::size_t length = 0;
    for (; length < 8 && name[length] != '\0'; ++length)
        key = key << 8 | static_cast<unsigned char>(fold ? fold_letter(name[length]) : name[length]);
    // A shift by all 64 bits is undefined; an empty name's number is 0 as it is.
    return length == 0 ? 0 : key << (8 * (8 - length));
}

/// Appends a backslash unless path already ends in a separator; an empty
/// path, the root of the drive, gets one too.
inline void end_with_separator(std::string& path) {
    if (path.empty() || !is_separator(path.back())) path.push_back('\\');
}
