// The box-drawing shapes of the banner and the summary, the bytes that
// draw them in code page 437, UTF-8 and ASCII, and which of those a run
// writes.
#pragma once

#include <string_view>

/// Box-drawing shapes.
enum class BoxShape { top_left, horizontal, top_right, vertical, bottom_left, bottom_right };

/// How box shapes are written; each shape takes one column in all three.
enum class BoxEncoding { cp437, utf8, ascii };

/// The bytes of shape in encoding.
std::string_view box_shape_bytes(BoxShape shape, BoxEncoding encoding);
/// The encoding VD_BOX names ("cp437", "utf8" or "utf-8", "ascii", in
/// either case); false for any other text.
bool parse_box_encoding(std::string_view text, BoxEncoding* encoding);
/// The encoding of a run: the one asked for, if any; else on a terminal
/// UTF-8 when its locale is UTF-8 and ASCII when not, and code page 437
/// into files and pipes.
BoxEncoding choose_box_encoding(bool stdout_is_terminal, bool locale_is_utf8, const BoxEncoding* asked);
