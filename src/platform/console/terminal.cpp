// Single keys from the controlling terminal, which is given back as it was
// however the run ends, and the colour it may be left in.
#include "platform/console/terminal.h"
#include "platform/console/keys.h"
#include "platform/console/readable_wait.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

namespace {

// How long the bytes of one key may take to arrive after its first.
constexpr int k_sequence_wait_ms = 40;

// Where a key read stands, for the signal handlers: while leaving, the
// settings may still be given back, but single-key mode is not put back.
enum : sig_atomic_t { k_not_reading, k_reading, k_leaving };

// One per process, as the controlling terminal is, so that a signal handler
// can reach it; a handler reads only the volatile flags and what a read
// wrote before it set key_read.
struct Terminal {
    int pending_code = -1;  // scan code of an extended key, for the next call
    unsigned char held[k_longest_key] = {};  // read with one key, beginning the next
    std::size_t held_count = 0;
    int keyboard_fd = -1;  // opened before the walk can take every descriptor
    bool no_terminal = false;  // a process without one never gets one: asked once
    std::string_view key_prompt;
    // With standard output not the terminal, the prompt's copy there shows
    // that a key is awaited; -1 for none.
    int prompt_copy_fd = -1;
    // What a read in progress must put back, for the signal handlers.
    volatile sig_atomic_t key_read = k_not_reading;
    termios saved_termios{};
    termios raw_termios{};
    // Written again on a continue: the prompt on standard output, else its copy.
    std::string_view prompt_again;
    int prompt_again_fd = -1;
    volatile sig_atomic_t copy_shown = 0;
    // For the handler of a signal that ends the run.
    volatile sig_atomic_t colour_left = 0;
    volatile sig_atomic_t line_open = 0;
    volatile sig_atomic_t resized = 0;  // by SIGWINCH
    std::once_flag locale_read;  // a report may come from any thread
    bool locale_utf8 = false;
};

// Constant-initialised and never destroyed: a signal handler may find it
// before main and while the process exits.
static_assert(std::is_trivially_destructible_v<Terminal>);
constinit Terminal g_terminal;

int set_termios(int fd, const termios& settings) {
    int result;
    do {
        result = tcsetattr(fd, TCSANOW, &settings);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Single-key mode for the object's life. TCSANOW both ways, so keys typed
// ahead stay queued for the next read.
struct RawMode {
    Terminal& terminal;
    bool active = false;

    explicit RawMode(Terminal& reading) : terminal(reading) {
        termios saved;
        if (tcgetattr(terminal.keyboard_fd, &saved) != 0) return;
        termios raw = saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // ISIG stays: Ctrl-C works
        raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL);           // Enter is CR, 13
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        terminal.saved_termios = saved;
        terminal.raw_termios = raw;
        terminal.prompt_again_fd = isatty(STDOUT_FILENO) == 1 ? STDOUT_FILENO : terminal.prompt_copy_fd;
        terminal.prompt_again = terminal.prompt_again_fd >= 0 ? terminal.key_prompt : std::string_view();
        std::atomic_signal_fence(std::memory_order_seq_cst);
        terminal.key_read = k_reading;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (set_termios(terminal.keyboard_fd, raw) != 0) {
            leave();
            return;
        }
        active = true;
    }
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;
    ~RawMode() { if (active) leave(); }

    // From here a continue must not put single-key mode back over the settings.
    void leave() {
        terminal.key_read = k_leaving;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        set_termios(terminal.keyboard_fd, terminal.saved_termios);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        terminal.key_read = k_not_reading;
    }
};

// Safe in a signal handler.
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

// The prompt's copy, and its erasure: blanks over it and the cursor back at
// the row's start, as the prompt left it. Safe in a signal handler.
void show_prompt_copy(Terminal& terminal) {
    if (terminal.prompt_again.empty() || terminal.prompt_again_fd != terminal.prompt_copy_fd) return;
    write_fully(terminal.prompt_copy_fd, terminal.prompt_again);
    terminal.copy_shown = 1;
}

void erase_prompt(int fd, std::string_view prompt) {
    static constexpr char k_blanks[] = "                                                                ";
    // The prompt ends in a carriage return, which takes no column.
    std::size_t columns = prompt.ends_with('\r') ? prompt.size() - 1 : prompt.size();
    while (columns > 0) {
        const std::size_t some = columns < sizeof k_blanks - 1 ? columns : sizeof k_blanks - 1;
        write_fully(fd, std::string_view(k_blanks, some));
        columns -= some;
    }
    write_fully(fd, "\r");
}

void erase_prompt_copy(Terminal& terminal) {
    if (terminal.copy_shown == 0) return;
    terminal.copy_shown = 0;
    erase_prompt(terminal.prompt_copy_fd, terminal.prompt_again);
}

// One byte, or -1 at the end of input or on an error.
int read_byte(int fd) {
    unsigned char c;
    ssize_t n;
    do {
        n = read(fd, &c, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 ? c : -1;
}

// Whether another byte arrives within the sequence wait.
bool byte_follows(int fd) {
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, k_sequence_wait_ms);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (p.revents & POLLIN) != 0;
}

// The bytes held from the last key, else one read, then for an Escape or a
// multi-byte character whatever follows within the wait.
int read_key(Terminal& terminal) {
    const int fd = terminal.keyboard_fd;
    unsigned char bytes[k_longest_key];
    std::size_t count = terminal.held_count;
    std::memcpy(bytes, terminal.held, count);
    terminal.held_count = 0;
    if (count == 0) {
        const int first = read_byte(fd);
        if (first < 0) return k_key_enter;  // the terminal went away
        bytes[count++] = static_cast<unsigned char>(first);
    }
    while (key_may_continue(bytes[0]) && count < sizeof bytes && byte_follows(fd)) {
        const int c = read_byte(fd);
        if (c < 0) break;
        bytes[count++] = static_cast<unsigned char>(c);
    }
    const DecodedKey key = decode_key(bytes, count);
    terminal.held_count = count - key.used;
    std::memcpy(terminal.held, bytes + key.used, terminal.held_count);
    if (key.scan_code >= 0) terminal.pending_code = key.scan_code;
    return key.code;
}

// False when no read is in progress or the run is in the background (bg),
// where the terminal is the shell's and setting it would stop the run again
// with SIGTTOU. Safe in a signal handler.
bool resume_single_key_mode(const Terminal& terminal) {
    if (terminal.key_read != k_reading) return false;
    if (tcgetpgrp(terminal.keyboard_fd) != getpgrp()) return false;
    return tcsetattr(terminal.keyboard_fd, TCSANOW, &terminal.raw_termios) == 0;
}

// With standard output a file or pipe: the keyboard's descriptor if writable,
// else the terminal opened now, before the walk can use up the descriptors.
void open_prompt_copy(Terminal& terminal) {
    if (isatty(STDOUT_FILENO) == 1) return;
    const int flags = fcntl(terminal.keyboard_fd, F_GETFL);
    terminal.prompt_copy_fd = flags >= 0 && (flags & O_ACCMODE) == O_RDWR
                                  ? terminal.keyboard_fd
                                  : open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
}

// False with *error when there is no terminal (no_terminal set) or it
// could not be opened.
bool open_keyboard(Terminal& terminal, int* error) {
    if (terminal.keyboard_fd >= 0) return true;
    if (terminal.no_terminal) {
        *error = ENXIO;
        return false;
    }
    // A standard descriptor on the terminal costs the walk none. Its open file
    // is the shell's: not one that a read would not wait on.
    for (int fd : {STDIN_FILENO, STDERR_FILENO, STDOUT_FILENO}) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || (flags & O_NONBLOCK) != 0 || (flags & O_ACCMODE) == O_WRONLY) continue;
        const pid_t session = tcgetsid(fd);
        if (session < 0 || session != getsid(0)) continue;
        terminal.keyboard_fd = fd;
        open_prompt_copy(terminal);
        return true;
    }
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        // No terminal: never wait, and nothing read ahead goes stale.
        if (errno == ENXIO || errno == ENODEV || errno == ENOENT) terminal.no_terminal = true;
        return false;
    }
    terminal.keyboard_fd = fd;
    open_prompt_copy(terminal);
    return true;
}

// The pager follows the size at its next line.
void note_resize(int) { g_terminal.resized = 1; }

}  // namespace

bool host_open_keyboard(int* error) { return open_keyboard(g_terminal, error) || g_terminal.no_terminal; }

void host_restore_terminal() {
    Terminal& terminal = g_terminal;
    if (terminal.key_read == k_not_reading) return;
    tcsetattr(terminal.keyboard_fd, TCSANOW, &terminal.saved_termios);
    // The shell's prompt comes next on that row.
    erase_prompt_copy(terminal);
}

void host_resume_terminal() { resume_single_key_mode(g_terminal); }

void host_continue_terminal() {
    // The shell has written since, and the user cannot tell the run waits.
    Terminal& terminal = g_terminal;
    if (!resume_single_key_mode(terminal)) return;
    if (terminal.prompt_again_fd == terminal.prompt_copy_fd)
        show_prompt_copy(terminal);
    else
        write_fully(STDOUT_FILENO, terminal.prompt_again);
}

void host_note_colour_left(bool on) { g_terminal.colour_left = on ? 1 : 0; }

void host_note_line_open(bool open) { g_terminal.line_open = open ? 1 : 0; }

void host_end_terminal_line() {
    const Terminal& terminal = g_terminal;
    // Our prompt leaves the cursor at its row's start: the shell's would go
    // over it and leave the rest of ours in view.
    if (terminal.key_read != k_not_reading && terminal.prompt_again_fd == STDOUT_FILENO &&
        !terminal.prompt_again.empty())
        erase_prompt(STDOUT_FILENO, terminal.prompt_again);
    if (terminal.line_open != 0) write_fully(STDOUT_FILENO, "\n");
}

void host_reset_colour() {
    if (g_terminal.colour_left != 0) write_fully(STDOUT_FILENO, "\x1b[0m");
}

void host_set_key_prompt(std::string_view prompt) { g_terminal.key_prompt = prompt; }

bool host_key_may_wait() { return !g_terminal.no_terminal; }

int KbdCharIn() { return host_read_key(WaitWork{}); }

int host_read_key(const WaitWork& work) {
    Terminal& terminal = g_terminal;
    if (terminal.pending_code >= 0) return std::exchange(terminal.pending_code, -1);
    int error = 0;
    if (!open_keyboard(terminal, &error)) return k_key_enter;
    RawMode raw(terminal);
    if (!raw.active) return k_key_enter;
    // The walk reads ahead while the user reads the page. Held bytes need no
    // wait nor prompt; a run in the background skips the wait, as its read
    // stops it until brought back (a stop and continue interrupt the wait).
    const int fd = terminal.keyboard_fd;
    if (terminal.held_count == 0) show_prompt_copy(terminal);
    while (terminal.held_count == 0 && tcgetpgrp(fd) == getpgrp() && !host_wait_readable(fd, work))
        continue;
    const int key = read_key(terminal);
    // The copy is not part of the listing.
    erase_prompt_copy(terminal);
    return key;
}

void host_watch_terminal_size() {
    struct sigaction action{};
    action.sa_handler = note_resize;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, nullptr);
}

bool host_terminal_resized() {
    if (g_terminal.resized == 0) return false;
    g_terminal.resized = 0;
    return true;
}

bool host_locale_is_utf8() {
    std::call_once(g_terminal.locale_read, [] {
        setlocale(LC_CTYPE, "");
        const char* codeset = nl_langinfo(CODESET);
        g_terminal.locale_utf8 = codeset != nullptr &&
                                 (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "utf8") == 0);
    });
    return g_terminal.locale_utf8;
}
