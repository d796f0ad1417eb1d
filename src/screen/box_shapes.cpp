// The box shapes' bytes in both encodings.
#include "screen/box_shapes.h"

namespace {

// Both tables follow the order of BoxShape's enumerators: horizontal is 1 and picks "\xCD" here,
// "\xE2\x95\x90" below.
constexpr std::string_view k_box_cp437[] = {"\xD5", "\xCD", "\xB8", "\xB3", "\xD4", "\xBE"};
constexpr std::string_view k_box_utf8[] = {"\xE2\x95\x92", "\xE2\x95\x90", "\xE2\x95\x95",
                                           "\xE2\x94\x82", "\xE2\x95\x98", "\xE2\x95\x9B"};

}  // namespace

// The view points into string literals, so it stays valid throughout the run.
std::string_view box_shape_bytes(BoxShape shape, bool utf8) {
    const int index = static_cast<int>(shape);
    return utf8 ? k_box_utf8[index] : k_box_cp437[index];
}
