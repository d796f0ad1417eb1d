// Standard output and error, the exit status, and the signal handling that
// gives the terminal back however the run ends.
#include "platform/system/process.h"
#include "platform/system/signal_set.h"
#include "platform/console/terminal.h"
#include "platform/console/terminal_output.h"
#include "platform/console/terminal_text.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace {

// Only the walk's thread reports.
struct Failures {
    int count = 0;
    bool told = false;  ///< the count of those not written was said
};
Failures g_failures;

bool write_all(int fd, const char* data, std::size_t size, int* error) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (error != nullptr) *error = n < 0 ? errno : EIO;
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

// The terminal's settings and colours given back, its cursor on a clean row.
void on_fatal_signal(int sig) {
    host_restore_terminal();
    host_end_terminal_line();
    host_reset_colour();
    set_default_and_unblock(sig);
    raise(sig);
    _exit(128 + sig);
}

// The action for handler; the other terminal signals wait while it runs.
struct sigaction handler_action(void (*handler)(int), int flags) {
    struct sigaction action{};
    action.sa_handler = handler;
    host_handled_signals(&action.sa_mask);
    action.sa_flags = flags;
    return action;
}

// Ctrl-Z at the prompt: the shell gets its terminal back. The continue
// handler, held back until this one returns, brings single-key mode back.
void on_stop_signal(int sig) {
    int saved_errno = errno;
    host_restore_terminal();
    set_default_and_unblock(sig);
    raise(sig);  // stops here until SIGCONT
    struct sigaction action = handler_action(on_stop_signal, SA_RESTART);
    sigaction(sig, &action, nullptr);
    // Without a SIGCONT waiting the run never stopped: the kernel drops the
    // stop of an orphaned process group (vd started by setsid or as a
    // terminal's only program), and no continue will come.
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGCONT) == 0) host_resume_terminal();
    errno = saved_errno;
}

// After any stop, even SIGSTOP or a debugger's: the shell may have put line mode back.
void on_continue_signal(int) {
    int saved_errno = errno;
    host_continue_terminal();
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

bool host_write_stdout(const char* data, std::size_t size, int* error) {
    return write_all(STDOUT_FILENO, data, size, error);
}

void host_end_if_reader_gone(int error) {
    if (error != EPIPE) return;
    // The reader has gone, as with "vd | head": end as other tools do.
    host_restore_terminal();
    set_default_and_unblock(SIGPIPE);
    raise(SIGPIPE);
    _exit(128 + SIGPIPE);
}

void host_report(std::string_view message, std::string_view detail, std::string_view tail) {
    // On the stack: this also reports that memory ran out. The locale was
    // read when the run began.
    char line[512];
    std::size_t used = 0;
    const bool terminal = isatty(STDERR_FILENO) == 1;
    const bool utf8 = terminal && host_locale_is_utf8();
    auto room = [&](std::size_t size) {
        if (sizeof line - used >= size) return;
        write_all(STDERR_FILENO, line, used, nullptr);
        used = 0;
    };
    // As a name is shown: a terminal gets no byte that steers it; a file or
    // pipe every byte but C0 and DEL, so that a report stays one line.
    auto put = [&](std::string_view text) {
        for (std::size_t at = 0; at < text.size();) {
            const unsigned char byte = static_cast<unsigned char>(text[at]);
            const TerminalCharacter character =
                terminal ? terminal_character(text, at, utf8) : TerminalCharacter{1, is_c0_control(byte), byte};
            const std::size_t size = character.masked ? 1 : character.length;
            room(size);
            std::memcpy(line + used, character.masked ? "?" : text.data() + at, size);
            used += size;
            at += character.length;
        }
    };
    put("vd: ");
    put(message);
    put(detail);
    put(tail);
    room(1);
    line[used++] = '\n';
    write_all(STDERR_FILENO, line, used, nullptr);
}

void host_report_failure(std::string_view message, std::string_view detail, std::string_view tail) {
    if (host_failure_written_next()) host_report(message, detail, tail);
    ++g_failures.count;
}

bool host_failure_written_next() { return g_failures.count < k_failures_written; }

int host_final_status(int status) {
    if (g_failures.count == 0) return status;
    if (g_failures.count > k_failures_written && !g_failures.told) {
        g_failures.told = true;
        char count[24];
        std::snprintf(count, sizeof count, "%d", g_failures.count - k_failures_written);
        host_report(count, g_failures.count - k_failures_written == 1 ? " more failure not shown" : " more failures not shown");
    }
    return 1;
}

void host_report_with_reason(std::string_view message, int error) {
    // On the stack: the end of a run takes no memory.
    char text[256];
    std::snprintf(text, sizeof text, "%.*s: ", static_cast<int>(message.size()), message.data());
    host_report(text, std::strerror(error));
}

void host_init_process() {
    for (int sig : k_ending_signals) install_handler(sig, on_fatal_signal, 0);
    install_handler(SIGTSTP, on_stop_signal, SA_RESTART);
    // Even when ignored, as that does not keep a stop from ending; unblocked,
    // as a parent's block would keep the handler from ever running.
    struct sigaction on_continue = handler_action(on_continue_signal, SA_RESTART);
    sigaction(SIGCONT, &on_continue, nullptr);
    sigset_t continue_signal;
    sigemptyset(&continue_signal);
    sigaddset(&continue_signal, SIGCONT);
    sigprocmask(SIG_UNBLOCK, &continue_signal, nullptr);
    // Whatever the parent chose, a closed pipe must end the run at once.
    set_default_and_unblock(SIGPIPE);
}
