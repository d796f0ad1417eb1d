// What standard output's terminal and the locale can show: size, character
// width, colours and box shapes.
#pragma once

#include <cstdint>
#include <string_view>

/// Rows and columns of standard output's terminal; false when it is none
/// or the size is unknown (a failed query, or 0 rows or columns).
bool host_terminal_size(int* rows, int* columns);
/// Whether standard output is a terminal.
bool host_stdout_is_terminal();
/// Screen columns of a character under the locale, as wcwidth gives them (-1 for none).
int host_character_width(uint32_t code_point);
/// Whether NO_COLOR is set non-empty or TERM is "dumb": no escapes then.
bool host_no_color();
/// VD_BOX, the box shapes' encoding; empty when unset.
std::string_view host_box_setting();
