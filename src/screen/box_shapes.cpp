// The box shapes' bytes in each encoding, and the choice between them.
#include "screen/box_shapes.h"

#include "platform/system_text.h"

namespace {

constexpr std::string_view k_box_cp437[] = {"\xD5", "\xCD", "\xB8", "\xB3", "\xD4", "\xBE"};
constexpr std::string_view k_box_utf8[] = {"\xE2\x95\x92", "\xE2\x95\x90", "\xE2\x95\x95",
                                           "\xE2\x94\x82", "\xE2\x95\x98", "\xE2\x95\x9B"};
// The borders are double lines, hence '='.
constexpr std::string_view k_box_ascii[] = {"+", "=", "+", "|", "+", "+"};

bool same_letters(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (fold_letter(text[i]) != lower[i]) return false;
    return true;
}

}  // namespace

std::string_view box_shape_bytes(BoxShape shape, BoxEncoding encoding) {
    const int index = static_cast<int>(shape);
    switch (encoding) {
    case BoxEncoding::utf8: return k_box_utf8[index];
    case BoxEncoding::ascii: return k_box_ascii[index];
    case BoxEncoding::cp437: break;
    }
    return k_box_cp437[index];
}

bool parse_box_encoding(std::string_view text, BoxEncoding* encoding) {
    if (same_letters(text, "cp437")) {
        *encoding = BoxEncoding::cp437;
    } else if (same_letters(text, "utf8") || same_letters(text, "utf-8")) {
        *encoding = BoxEncoding::utf8;
    } else if (same_letters(text, "ascii")) {
        *encoding = BoxEncoding::ascii;
    } else {
        return false;
    }
    return true;
}

BoxEncoding choose_box_encoding(bool stdout_is_terminal, bool locale_is_utf8, const BoxEncoding* asked) {
    if (asked != nullptr) return *asked;
    // A terminal in another locale would show code page 437 bytes as
    // nothing or as other characters; ASCII shows everywhere.
    if (stdout_is_terminal) return locale_is_utf8 ? BoxEncoding::utf8 : BoxEncoding::ascii;
    return BoxEncoding::cp437;
}
