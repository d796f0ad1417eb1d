// What standard output's terminal and the locale can show, and how much
// of it: the size, the character set, colours and box shapes.
#pragma once

#include <cstdint>
#include <string_view>

/// Rows and columns of the terminal that standard output is; false when it
/// is none or its size is not known (a failed query, or 0 rows or columns).
bool host_terminal_size(int* rows, int* columns);
/// Whether standard output is a terminal.
bool host_stdout_is_terminal();
/// Screen columns of a Unicode character under the user's locale, as
/// wcwidth gives them; -1 for a character the locale gives no width.
int host_character_width(uint32_t code_point);
/// Whether NO_COLOR is set to a non-empty value or TERM is "dumb": no
/// escape sequences then.
bool host_no_color();
/// The value of VD_BOX, which chooses the box shapes' encoding; empty when
/// it is unset.
std::string_view host_box_setting();
