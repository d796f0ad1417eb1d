// The terminal: single keys from the controlling terminal in single-key
// mode, given back as it was whatever ends the run, its size, and what the
// terminal and its locale can show.
#include "platform/host.h"
#include "platform/host_internal.h"
#include "platform/host_keys.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <wchar.h>

namespace {

// How long the bytes of one key may take to arrive after its first.
constexpr int k_sequence_wait_ms = 40;

int g_pending_code = -1;  // scan code of an extended key, for the next call
// Bytes read with one key that begin the next.
unsigned char g_held[k_longest_key];
std::size_t g_held_count = 0;

// Where a key read stands, for the signal handlers: while leaving, the
// settings may still be given back, but single-key mode is not put back.
enum : sig_atomic_t { k_not_reading, k_reading, k_leaving };

// What a read in progress must put back; the signal handlers read these.
volatile sig_atomic_t g_key_read = k_not_reading;
int g_tty_fd = -1;
// The controlling terminal, open for the whole run once a key may be read:
// opened before the walk can take every descriptor.
int g_keyboard_fd = -1;
// A process without a controlling terminal never gets one: asked once.
bool g_no_terminal = false;
// Set by SIGWINCH, taken by host_terminal_resized.
volatile sig_atomic_t g_resized = 0;
termios g_saved_termios;
termios g_raw_termios;
// The prompt of the next reads, and what the read in progress writes again
// when continued: nothing unless standard output is a terminal.
std::string_view g_key_prompt;
std::string_view g_prompt_again;

int set_termios(int fd, const termios& settings) {
    int result;
    do {
        result = tcsetattr(fd, TCSANOW, &settings);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Single-key mode for the life of the object. TCSANOW both ways, so keys
// typed ahead stay queued for the next read.
struct RawMode {
    int fd;
    bool active = false;

    explicit RawMode(int tty_fd) : fd(tty_fd) {
        termios saved;
        if (tcgetattr(fd, &saved) != 0) return;
        termios raw = saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // ISIG stays: Ctrl-C works
        raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL);           // Enter is CR, 13
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        g_saved_termios = saved;
        g_raw_termios = raw;
        g_tty_fd = fd;
        g_prompt_again = isatty(STDOUT_FILENO) == 1 ? g_key_prompt : std::string_view();
        std::atomic_signal_fence(std::memory_order_seq_cst);
        g_key_read = k_reading;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (set_termios(fd, raw) != 0) {
            leave();
            return;
        }
        active = true;
    }
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;
    ~RawMode() {
        if (active) leave();
    }

    // A continue from here on must not put single-key mode back over the
    // settings given back.
    void leave() {
        g_key_read = k_leaving;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        set_termios(fd, g_saved_termios);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        g_key_read = k_not_reading;
    }
};

// Writes all of text; safe in a signal handler.
void write_fully(int fd, std::string_view text) {
    const char* data = text.data();
    std::size_t size = text.size();
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// One byte, or -1 at the end of input or on an error.
int read_byte(int fd) {
    for (;;) {
        unsigned char c;
        ssize_t n = read(fd, &c, 1);
        if (n == 1) return c;
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
}

// Whether another byte arrives within the sequence wait.
bool byte_follows(int fd) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int ready = poll(&p, 1, k_sequence_wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0 && (p.revents & POLLIN) != 0;
    }
}

// The next key's code from the terminal open as fd: its bytes are those
// held from the last key, else one read, then for an Escape or a character
// of several bytes whatever follows within the wait.
int read_key(int fd) {
    unsigned char bytes[k_longest_key];
    std::size_t count = g_held_count;
    std::memcpy(bytes, g_held, count);
    g_held_count = 0;
    if (count == 0) {
        const int first = read_byte(fd);
        if (first < 0) return k_key_enter;  // the terminal went away
        bytes[count++] = static_cast<unsigned char>(first);
    }
    if (key_may_continue(bytes[0])) {
        while (count < sizeof bytes && byte_follows(fd)) {
            const int c = read_byte(fd);
            if (c < 0) break;
            bytes[count++] = static_cast<unsigned char>(c);
        }
    }
    const DecodedKey key = decode_key(bytes, count);
    g_held_count = count - key.used;
    std::memcpy(g_held, bytes + key.used, g_held_count);
    if (key.scan_code >= 0) g_pending_code = key.scan_code;
    return key.code;
}

// Single-key mode again for the read in progress; false when there is
// none or the run is not in the foreground.
bool resume_single_key_mode() {
    if (g_key_read != k_reading) return false;
    // Continued in the background (bg): the terminal is the shell's, and
    // setting it would stop the run again with SIGTTOU.
    if (tcgetpgrp(g_tty_fd) != getpgrp()) return false;
    return tcsetattr(g_tty_fd, TCSANOW, &g_raw_termios) == 0;
}

// Opens the controlling terminal once; false with *error when there is
// none (g_no_terminal is then set) or it could not be opened.
bool open_keyboard(int* error) {
    if (g_keyboard_fd >= 0) return true;
    if (g_no_terminal) {
        *error = ENXIO;
        return false;
    }
    // A standard descriptor that reads the controlling terminal costs the
    // walk no descriptor of its own. Its open file is shared with the
    // shell: not one that a read would not wait on.
    for (int fd : {STDIN_FILENO, STDERR_FILENO, STDOUT_FILENO}) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || (flags & O_NONBLOCK) != 0 || (flags & O_ACCMODE) == O_WRONLY) continue;
        const pid_t session = tcgetsid(fd);
        if (session < 0 || session != getsid(0)) continue;
        g_keyboard_fd = fd;
        return true;
    }
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        // No terminal: never wait, and nothing read ahead goes stale.
        if (errno == ENXIO || errno == ENODEV || errno == ENOENT) g_no_terminal = true;
        return false;
    }
    g_keyboard_fd = fd;
    return true;
}

void note_resize(int) { g_resized = 1; }

}  // namespace

bool host_open_keyboard(int* error) {
    if (open_keyboard(error)) return true;
    return g_no_terminal;
}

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
    if (g_resized == 0) return false;
    g_resized = 0;
    return true;
}

void host_restore_terminal() {
    if (g_key_read != k_not_reading) tcsetattr(g_tty_fd, TCSANOW, &g_saved_termios);
}

void host_resume_terminal() { resume_single_key_mode(); }

void host_continue_terminal() {
    // The shell has written since, and the user cannot tell the run waits.
    if (resume_single_key_mode()) write_fully(STDOUT_FILENO, g_prompt_again);
}

void host_set_key_prompt(std::string_view prompt) { g_key_prompt = prompt; }

bool host_key_may_wait() { return !g_no_terminal; }

int KbdCharIn() {
    if (g_pending_code >= 0) {
        int code = g_pending_code;
        g_pending_code = -1;
        return code;
    }
    if (g_no_terminal) return k_key_enter;
    int error = 0;
    if (!open_keyboard(&error)) return k_key_enter;
    const int tty = g_keyboard_fd;
    RawMode raw(tty);
    if (!raw.active) return k_key_enter;
    // A user who has to be waited for may take a while, and the tree may
    // change meanwhile: what was read ahead is read again when the walk
    // goes on. A key typed ahead is no wait.
    pollfd typed{tty, POLLIN, 0};
    if (poll(&typed, 1, 0) <= 0) host_search_pause();
    return read_key(tty);
}

bool host_stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

bool host_locale_is_utf8() {
    static const bool utf8 = [] {
        setlocale(LC_CTYPE, "");
        const char* codeset = nl_langinfo(CODESET);
        return codeset != nullptr &&
               (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "utf8") == 0);
    }();
    return utf8;
}

int host_character_width(uint32_t code_point) {
    // The locale was taken from the environment by host_locale_is_utf8.
    return wcwidth(static_cast<wchar_t>(code_point));
}

bool host_no_color() {
    const char* value = std::getenv("NO_COLOR");
    return value != nullptr && value[0] != '\0';
}
