// The old system's text rules, shared by every layer: two path separators,
// case folding of A to Z only, and a name's first bytes as a sort key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline bool is_separator(char c) { return c == '\\' || c == '/'; }

constexpr char fold_letter(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

inline void fold_letters(std::string& text) {
    for (char& c : text) c = fold_letter(c);
}

inline void fold_letters(char* text) {
    for (; *text != '\0'; ++text) *text = fold_letter(*text);
}

/// Bytes taken unsigned, A to Z folded: <0, 0 or >0.
inline int compare_ignoring_case(const char* a, const char* b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    for (;; ++x, ++y) {
        const int cx = static_cast<unsigned char>(fold_letter(static_cast<char>(*x)));
        const int cy = static_cast<unsigned char>(fold_letter(static_cast<char>(*y)));
        if (cx != cy || cy == 0) return cx - cy;
    }
}

/// A name's first eight bytes (A to Z folded when fold is set) as one
/// big-endian number padded with zeros: two names' numbers order as those
/// bytes do, unsigned, a shorter name first; equal ones leave it to the rest.
inline uint64_t name_prefix_key(const char* name, bool fold) {
    uint64_t key = 0;
    std::size_t length = 0;
    for (; length < 8 && name[length] != '\0'; ++length)
        key = key << 8 | static_cast<unsigned char>(fold ? fold_letter(name[length]) : name[length]);
    // A shift by all 64 bits is undefined; an empty name's number is 0 as it is.
    return length == 0 ? 0 : key << (8 * (8 - length));
}

/// An empty path, the drive's root, gets a backslash too.
inline void end_with_separator(std::string& path) {
    if (path.empty() || !is_separator(path.back())) path.push_back('\\');
}
