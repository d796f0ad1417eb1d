// The terminal: single keys from the controlling terminal in single-key
// mode, given back as it was whatever ends the run, and the colour it may
// be left in.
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

// The terminal the run talks to: where its keys are read from and what was
// read ahead of them, the settings a key read changes and gives back, and
// what the signal handlers must put right. One per process, as the
// controlling terminal is, so that a handler can reach it; a handler reads
// only the volatile flags and what a read wrote before it set key_read.
struct Terminal {
    // Scan code of an extended key, for the next call.
    int pending_code = -1;
    // Bytes read with one key that begin the next.
    unsigned char held[k_longest_key] = {};
    std::size_t held_count = 0;
    // The controlling terminal, open for the whole run once a key may be
    // read: opened before the walk can take every descriptor.
    int keyboard_fd = -1;
    // A process without a controlling terminal never gets one: asked once.
    bool no_terminal = false;
    // The prompt of the next reads.
    std::string_view key_prompt;
    // Where a copy of the prompt goes when standard output is not the
    // terminal, so that the user sees that a key is awaited; -1 for none.
    int prompt_copy_fd = -1;

    // What a read in progress must put back, for the signal handlers.
    volatile sig_atomic_t key_read = k_not_reading;
    termios saved_termios{};
    termios raw_termios{};
    // What the read in progress writes again when continued, and where: the
    // prompt itself on a terminal's standard output, else its copy.
    std::string_view prompt_again;
    int prompt_again_fd = -1;
    // The copy of the prompt is on the terminal, to be erased.
    volatile sig_atomic_t copy_shown = 0;
    // Whether what standard output's terminal was sent may have left it in
    // a colour, or its cursor inside a row, for the handler of a signal that
    // ends the run.
    volatile sig_atomic_t colour_left = 0;
    volatile sig_atomic_t line_open = 0;
    // Set by SIGWINCH, taken by host_terminal_resized.
    volatile sig_atomic_t resized = 0;
    // The locale's character set, taken from the environment once: a
    // report may come from any thread.
    std::once_flag locale_read;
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

// Single-key mode on the terminal's keyboard for the life of the object.
// TCSANOW both ways, so keys typed ahead stay queued for the next read.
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
        const bool on_stdout = isatty(STDOUT_FILENO) == 1;
        terminal.prompt_again_fd = on_stdout ? STDOUT_FILENO : terminal.prompt_copy_fd;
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
    ~RawMode() {
        if (active) leave();
    }

    // A continue from here on must not put single-key mode back over the
    // settings given back.
    void leave() {
        terminal.key_read = k_leaving;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        set_termios(terminal.keyboard_fd, terminal.saved_termios);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        terminal.key_read = k_not_reading;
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

// The copy of the prompt on the terminal, and its erasure: blanks over it
// and the cursor back at the row's start, as the prompt left it. Safe in a
// signal handler.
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

// The next key's code from the terminal's keyboard: its bytes are those
// held from the last key, else one read, then for an Escape or a character
// of several bytes whatever follows within the wait.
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
    if (key_may_continue(bytes[0])) {
        while (count < sizeof bytes && byte_follows(fd)) {
            const int c = read_byte(fd);
            if (c < 0) break;
            bytes[count++] = static_cast<unsigned char>(c);
        }
    }
    const DecodedKey key = decode_key(bytes, count);
    terminal.held_count = count - key.used;
    std::memcpy(terminal.held, bytes + key.used, terminal.held_count);
    if (key.scan_code >= 0) terminal.pending_code = key.scan_code;
    return key.code;
}

// Single-key mode again for the read in progress; false when there is
// none or the run is not in the foreground. Safe in a signal handler.
bool resume_single_key_mode(const Terminal& terminal) {
    if (terminal.key_read != k_reading) return false;
    // Continued in the background (bg): the terminal is the shell's, and
    // setting it would stop the run again with SIGTTOU.
    if (tcgetpgrp(terminal.keyboard_fd) != getpgrp()) return false;
    return tcsetattr(terminal.keyboard_fd, TCSANOW, &terminal.raw_termios) == 0;
}

// Where the prompt's copy goes when standard output is a file or a pipe:
// the keyboard's descriptor when it may be written, else the terminal
// opened for writing, now, before the walk can use up the descriptors.
void open_prompt_copy(Terminal& terminal) {
    if (isatty(STDOUT_FILENO) == 1) return;
    const int flags = fcntl(terminal.keyboard_fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDWR) {
        terminal.prompt_copy_fd = terminal.keyboard_fd;
        return;
    }
    terminal.prompt_copy_fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
}

// Opens the controlling terminal once; false with *error when there is
// none (no_terminal is then set) or it could not be opened.
bool open_keyboard(Terminal& terminal, int* error) {
    if (terminal.keyboard_fd >= 0) return true;
    if (terminal.no_terminal) {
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

}  // namespace

bool host_open_keyboard(int* error) {
    if (open_keyboard(g_terminal, error)) return true;
    return g_terminal.no_terminal;
}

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
    // The prompt leaves the cursor at its row's start: the shell's prompt
    // would go over it and leave the rest of ours in view.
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
    if (terminal.pending_code >= 0) {
        const int code = terminal.pending_code;
        terminal.pending_code = -1;
        return code;
    }
    if (terminal.no_terminal) return k_key_enter;
    int error = 0;
    if (!open_keyboard(terminal, &error)) return k_key_enter;
    RawMode raw(terminal);
    if (!raw.active) return k_key_enter;
    // While the user reads the page, the key wait's work goes on (the
    // walk reads ahead for the next). A key's bytes held from the last read
    // are no wait; nor is a run in the background, which its read stops, as
    // it should, until it is brought back (a stop and a continue interrupt
    // the wait, and it is looked at again).
    const int fd = terminal.keyboard_fd;
    // A key already read needs no prompt on the screen.
    if (terminal.held_count == 0) show_prompt_copy(terminal);
    while (terminal.held_count == 0 && tcgetpgrp(fd) == getpgrp() && !host_wait_readable(fd, work))
        continue;
    const int key = read_key(terminal);
    // The copy is not part of the listing.
    erase_prompt_copy(terminal);
    return key;
}

namespace {

// Noted by SIGWINCH for the pager, which follows the size at its next line.
void note_resize(int) { g_terminal.resized = 1; }

}  // namespace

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
