// What standard output's terminal and the locale can show: the
// terminal's size and its resizes, the character set and the width of a
// character, and whether escape sequences and which box shapes are wanted.
#include "platform/console/terminal_output.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <langinfo.h>
#include <locale.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <wchar.h>

namespace {

// What the output's terminal and locale were found to be.
struct OutputTerminal {
    volatile sig_atomic_t resized = 0;  ///< set by SIGWINCH, taken by host_terminal_resized
    // The locale's character set, taken from the environment once: a
    // report may come from any thread.
    std::once_flag locale_read;
    bool locale_utf8 = false;
};
constinit OutputTerminal g_output_terminal;

void note_resize(int) { g_output_terminal.resized = 1; }

}  // namespace

bool host_terminal_size(int* rows, int* columns) {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) return false;
    *rows = size.ws_row;
    *columns = size.ws_col;
    return true;
}

void host_watch_terminal_size() {
    struct sigaction action{};
    action.sa_handler = note_resize;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, nullptr);
}

bool host_terminal_resized() {
    if (g_output_terminal.resized == 0) return false;
    g_output_terminal.resized = 0;
    return true;
}

bool host_stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

bool host_locale_is_utf8() {
    std::call_once(g_output_terminal.locale_read, [] {
        setlocale(LC_CTYPE, "");
        const char* codeset = nl_langinfo(CODESET);
        g_output_terminal.locale_utf8 = codeset != nullptr &&
                                 (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "utf8") == 0);
    });
    return g_output_terminal.locale_utf8;
}

int host_character_width(uint32_t code_point) {
    // The locale was taken from the environment by host_locale_is_utf8.
    return wcwidth(static_cast<wchar_t>(code_point));
}

bool host_no_color() {
    const char* value = std::getenv("NO_COLOR");
    if (value != nullptr && value[0] != '\0') return true;
    // A terminal that says it understands no escape sequences, as ls,
    // grep and git take it; in a pipe too, which often ends on one.
    const char* term = std::getenv("TERM");
    return term != nullptr && std::strcmp(term, "dumb") == 0;
}

std::string_view host_box_setting() {
    const char* value = std::getenv("VD_BOX");
    return value != nullptr ? std::string_view(value) : std::string_view();
}
