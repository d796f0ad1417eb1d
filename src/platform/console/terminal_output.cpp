// What standard output's terminal and the locale can show.
#include "platform/console/terminal_output.h"

#include <cstdlib>
#include <cstring>

#include <sys/ioctl.h>
#include <unistd.h>
#include <wchar.h>

bool host_terminal_size(int* rows, int* columns) {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) return false;
    *rows = size.ws_row;
    *columns = size.ws_col;
    return true;
}

bool host_stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

int host_character_width(uint32_t code_point) {
    // The locale was taken from the environment by host_locale_is_utf8.
    return wcwidth(static_cast<wchar_t>(code_point));
}

bool host_no_color() {
    const char* value = std::getenv("NO_COLOR");
    if (value != nullptr && value[0] != '\0') return true;
    // No escape sequences, as ls, grep and git take it; in a pipe too, which
    // often ends on such a terminal.
    const char* term = std::getenv("TERM");
    return term != nullptr && std::strcmp(term, "dumb") == 0;
}

std::string_view host_box_setting() {
    const char* value = std::getenv("VD_BOX");
    return value != nullptr ? std::string_view(value) : std::string_view();
}
