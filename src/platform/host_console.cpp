// Console services on a POSIX terminal: single keys from the controlling
// terminal, writes to standard output, and the signal handling that keeps
// the terminal usable whatever ends the run.
#include "platform/host.h"
#include "platform/host_internal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>
#include <wchar.h>

namespace {

constexpr int k_key_enter = 13;
constexpr int k_key_escape = 27;
constexpr int k_key_extended = 0xE0;
constexpr int k_byte_escape = 0x1B;
constexpr int k_scan_unknown = 0xFF;

// How long the rest of an escape sequence may take to arrive; a lone
// Escape key is told from a sequence only by the silence after it.
constexpr int k_sequence_wait_ms = 40;
// Longest control sequence worth parsing; the rest of a longer one is dropped.
constexpr int k_max_sequence = 64;

int (*g_key_source)() = nullptr;
int g_pending_code = -1;  // scan code of an extended key, for the next call
int g_held_byte = -1;     // a byte that began the next key while parsing one

// What a read in progress must put back; the signal handlers read these.
volatile sig_atomic_t g_reading = 0;
int g_tty_fd = -1;
termios g_saved_termios;
termios g_raw_termios;

constexpr int k_fatal_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

int set_termios(int fd, const termios& settings) {
    int result;
    do {
        result = tcsetattr(fd, TCSANOW, &settings);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Async-signal-safe.
void restore_terminal() {
    if (g_reading) tcsetattr(g_tty_fd, TCSANOW, &g_saved_termios);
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
        std::atomic_signal_fence(std::memory_order_seq_cst);
        g_reading = 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (set_termios(fd, raw) != 0) {
            set_termios(fd, saved);
            g_reading = 0;
            return;
        }
        active = true;
    }
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;
    ~RawMode() {
        if (!active) return;
        set_termios(fd, g_saved_termios);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        g_reading = 0;
    }
};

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

int scan_code_for_final(int final) {
    switch (final) {
        case 'A': return 0x48;  // Up
        case 'B': return 0x50;  // Down
        case 'C': return 0x4D;  // Right
        case 'D': return 0x4B;  // Left
        case 'H': return 0x47;  // Home
        case 'F': return 0x4F;  // End
        case 'P': return 0x3B;  // F1
        case 'Q': return 0x3C;  // F2
        case 'R': return 0x3D;  // F3
        case 'S': return 0x3E;  // F4
        default: return k_scan_unknown;
    }
}

// ESC [ n ~ keys.
int scan_code_for_number(int number) {
    switch (number) {
        case 1: case 7: return 0x47;  // Home
        case 2: return 0x52;          // Insert
        case 3: return 0x53;          // Delete
        case 4: case 8: return 0x4F;  // End
        case 5: return 0x49;          // PgUp
        case 6: return 0x51;          // PgDn
        case 23: return 0x85;         // F11
        case 24: return 0x86;         // F12
        default: break;
    }
    if (number >= 11 && number <= 15) return 0x3B + (number - 11);  // F1..F5
    if (number >= 17 && number <= 21) return 0x40 + (number - 17);  // F6..F10
    return k_scan_unknown;
}

bool is_utf8_lead(int c) { return c >= 0xC2 && c <= 0xF4; }

// Reads the rest of a character whose first UTF-8 byte was lead: one key
// press sends all of its bytes, and they make one key, the code point.
// Bytes that do not make a valid character still make one key, the lead
// byte; a byte that cannot continue the character starts the next key.
int read_utf8_key(int fd, int lead) {
    const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    uint32_t value = static_cast<uint32_t>(lead) & (0x7F >> length);
    int have = 1;
    while (have < length && byte_follows(fd)) {
        const int c = read_byte(fd);
        if (c < 0) break;
        if ((c & 0xC0) != 0x80) {
            g_held_byte = c;
            break;
        }
        value = value << 6 | (static_cast<uint32_t>(c) & 0x3F);
        ++have;
    }
    const uint32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    const bool valid = have == length && value >= smallest && value <= 0x10FFFF &&
                       !(value >= 0xD800 && value <= 0xDFFF);
    return valid ? static_cast<int>(value) : lead;
}

// Reads what follows an ESC: the scan code of the key it belongs to, or -1
// when nothing follows and the key was Escape itself.
int read_sequence(int fd) {
    if (!byte_follows(fd)) return -1;
    int intro = read_byte(fd);
    if (intro < 0) return -1;
    if (intro == k_byte_escape) {  // Escape twice: the second starts the next key
        g_held_byte = intro;
        return -1;
    }
    if (intro != '[' && intro != 'O') {  // Alt with a key
        if (is_utf8_lead(intro)) read_utf8_key(fd, intro);
        return k_scan_unknown;
    }

    // Parameter bytes, intermediate bytes, one final byte; only the first
    // parameter matters, modifiers after ';' are ignored.
    int number = -1;
    bool in_first_parameter = true;
    bool plain_number = true;
    for (int length = 0; length < k_max_sequence; ++length) {
        if (!byte_follows(fd)) return k_scan_unknown;
        int c = read_byte(fd);
        if (c < 0) return k_scan_unknown;
        if (c == '[' && intro == '[' && length == 0) {
            // Linux console: ESC [ [ A..E are F1..F5.
            if (!byte_follows(fd)) return k_scan_unknown;
            int key = read_byte(fd);
            return key >= 'A' && key <= 'E' ? 0x3B + (key - 'A') : k_scan_unknown;
        }
        if (c >= '0' && c <= '9') {
            if (in_first_parameter && number < 1000)
                number = (number < 0 ? 0 : number * 10) + (c - '0');
            continue;
        }
        if (c == ';') {
            in_first_parameter = false;
            continue;
        }
        if (c >= 0x30 && c <= 0x3F) {  // private markers such as '?' or '<'
            plain_number = false;
            continue;
        }
        if (c >= 0x20 && c <= 0x2F) {
            plain_number = false;
            continue;
        }
        if (c >= 0x40 && c <= 0x7E) {
            if (!plain_number) return k_scan_unknown;
            if (c == '~') return number < 0 ? k_scan_unknown : scan_code_for_number(number);
            return scan_code_for_final(c);
        }
        if (c == k_byte_escape) g_held_byte = c;
        return k_scan_unknown;
    }
    return k_scan_unknown;
}

bool write_all(int fd, const char* data, std::size_t size, int* error) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (error != nullptr) *error = errno;
            return false;
        }
        if (n == 0) {
            if (error != nullptr) *error = EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void set_default_and_unblock(int sig) {
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Ends the process by sig, after giving back the terminal.
void on_fatal_signal(int sig) {
    restore_terminal();
    set_default_and_unblock(sig);
    raise(sig);
    _exit(128 + sig);
}

// The action for handler; the other terminal signals wait while it runs.
struct sigaction handler_action(void (*handler)(int), int flags) {
    struct sigaction action{};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (int fatal : k_fatal_signals) sigaddset(&action.sa_mask, fatal);
    sigaddset(&action.sa_mask, SIGTSTP);
    action.sa_flags = flags;
    return action;
}

// Ctrl-Z at the prompt: the shell gets its terminal back as it was, and
// single-key mode returns when the run is continued.
void on_stop_signal(int sig) {
    int saved_errno = errno;
    restore_terminal();
    set_default_and_unblock(sig);
    raise(sig);  // stops here until SIGCONT
    struct sigaction action = handler_action(on_stop_signal, SA_RESTART);
    sigaction(sig, &action, nullptr);
    if (g_reading) tcsetattr(g_tty_fd, TCSANOW, &g_raw_termios);
    errno = saved_errno;
}

// Installs handler unless the signal is ignored: nohup and shells without
// job control ignore signals on purpose.
void install_handler(int sig, void (*handler)(int), int flags) {
    struct sigaction old{};
    if (sigaction(sig, nullptr, &old) != 0) return;
    if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN) return;
    struct sigaction action = handler_action(handler, flags);
    sigaction(sig, &action, nullptr);
}

}  // namespace

int KbdCharIn() {
    host_search_pause();
    if (g_key_source != nullptr) return g_key_source();
    if (g_pending_code >= 0) {
        int code = g_pending_code;
        g_pending_code = -1;
        return code;
    }
    const UniqueFd tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (tty.fd < 0) return k_key_enter;  // no terminal: never wait
    RawMode raw(tty.fd);
    if (!raw.active) return k_key_enter;
    int c = g_held_byte;
    g_held_byte = -1;
    if (c < 0) c = read_byte(tty.fd);
    if (c < 0) return k_key_enter;  // the terminal went away
    if (is_utf8_lead(c)) return read_utf8_key(tty.fd, c);
    if (c != k_byte_escape) return c;
    int scan = read_sequence(tty.fd);
    if (scan < 0) return k_key_escape;
    g_pending_code = scan;
    return k_key_extended;
}

void host_set_key_source(int (*source)()) {
    g_key_source = source;
    g_pending_code = -1;
    g_held_byte = -1;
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

bool host_write_stdout(const char* data, std::size_t size, int* error) {
    return write_all(STDOUT_FILENO, data, size, error);
}


void host_fail_write(int error) {
    restore_terminal();
    if (error == EPIPE) {
        // The reader has gone, as with "vd | head": end as other tools do.
        set_default_and_unblock(SIGPIPE);
        raise(SIGPIPE);
        _exit(128 + SIGPIPE);
    }
    std::string message = std::string("vd: write error: ") + std::strerror(error) + "\n";
    write_all(STDERR_FILENO, message.data(), message.size(), nullptr);
    // _exit: normal exit processing would flush the failed stream again.
    _exit(1);
}

void host_exit(int status) {
    restore_terminal();
    std::exit(status);
}

void host_report(std::string_view message, std::string_view detail) {
    // Through a small buffer on the stack: this also reports that memory
    // ran out.
    char line[512];
    std::size_t used = 0;
    auto put = [&](std::string_view text) {
        for (char c : text) {
            if (used == sizeof line) {
                write_all(STDERR_FILENO, line, used, nullptr);
                used = 0;
            }
            const unsigned char byte = static_cast<unsigned char>(c);
            line[used++] = byte < 0x20 || byte == 0x7F ? '?' : c;
        }
    };
    put("vd: ");
    put(message);
    put(detail);
    if (used == sizeof line) {
        write_all(STDERR_FILENO, line, used, nullptr);
        used = 0;
    }
    line[used++] = '\n';
    write_all(STDERR_FILENO, line, used, nullptr);
}

void host_fail(std::string_view message, std::string_view detail) {
    restore_terminal();
    host_report(message, detail);
    host_exit(1);
}

void host_fail_with_reason(std::string_view message, int error) {
    host_fail(std::string(message) + ": ", std::strerror(error));
}

void host_fail_memory() { host_fail("not enough memory"); }

void host_init_process() {
    host_install_memory_handler();
    for (int sig : k_fatal_signals) install_handler(sig, on_fatal_signal, 0);
    install_handler(SIGTSTP, on_stop_signal, SA_RESTART);
    // A parent may have ignored or blocked SIGPIPE; a closed pipe must end
    // the run at once.
    set_default_and_unblock(SIGPIPE);
}
