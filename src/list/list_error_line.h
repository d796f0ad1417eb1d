// Where the list store's error line goes. The store sits below the screen,
// so it declares the one write it needs here and the screen defines it
// (screen/list_error_line.cpp).
#pragma once

#include <string_view>

/// Writes line and a line end to the output, in order with everything
/// written before; not a paged line.
void write_list_error_line(std::string_view line);
