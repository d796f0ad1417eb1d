// The box-drawing shapes of the banner and the summary, and the bytes that
// draw them in code page 437 and in UTF-8.
#pragma once

#include <string_view>

/// Box-drawing shapes.
enum class BoxShape { top_left, horizontal, top_right, vertical, bottom_left, bottom_right };

/// The bytes of shape: its UTF-8 sequence when utf8 is set, else its one
/// code page 437 byte.
std::string_view box_shape_bytes(BoxShape shape, bool utf8);
