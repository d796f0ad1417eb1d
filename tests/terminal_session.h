// vd on a pseudo-terminal of its own, for the tests that need one: it is
// the program's controlling terminal and its standard input, output and
// error (or all but output, which may go to a file or a pipe), at a size
// the test chooses.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "test_support.h"

namespace test {

// The child is killed by its own alarm if everything else fails.
constexpr unsigned CHILD_SECONDS = 20;
// Longest wait for any one thing the child should do.
constexpr int WAIT_MS = 5000;
// Silence that shows the child is waiting for a key.
constexpr int QUIET_MS = 300;

const std::string PROMPT = "More ( Y, n )\r";
// What erases the prompt on the terminal when the run ends at it: blanks
// over its columns, and the cursor back at the row's start.
const std::string PROMPT_ERASED = std::string(PROMPT.size() - 1, ' ') + "\r";

/// The lines of text, without their line feeds; a last line without one too.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// The fields that differ between two terminal settings, "" when none do.
inline std::string settings_difference(const termios& before, const termios& after) {
    std::string differences;
    auto field = [&](const char* name, unsigned long a, unsigned long b) {
        if (a != b) differences += std::string(name) + " " + std::to_string(a) + " -> " + std::to_string(b) + "; ";
    };
    field("c_iflag", before.c_iflag, after.c_iflag);
    field("c_oflag", before.c_oflag, after.c_oflag);
    field("c_cflag", before.c_cflag, after.c_cflag);
    field("c_lflag", before.c_lflag, after.c_lflag);
    field("c_line", before.c_line, after.c_line);
    for (int i = 0; i < NCCS; ++i) {
        std::string name = "c_cc[" + std::to_string(i) + "]";
        field(name.c_str(), before.c_cc[i], after.c_cc[i]);
    }
    field("ispeed", cfgetispeed(&before), cfgetispeed(&after));
    field("ospeed", cfgetospeed(&before), cfgetospeed(&after));
    return differences;
}

// A pseudo-terminal's ordinary settings, less the output mapping of line
// feed to carriage return and line feed, so that the bytes read from the
// master are the bytes the program wrote.
inline bool plain_terminal_settings(termios* settings) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
    bool got = tcgetattr(slave, settings) == 0;
    ::close(slave);
    ::close(master);
    settings->c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    return got;
}

// vd running with a new pseudo-terminal as its controlling terminal and as
// its standard input, output and error.
struct VdOnTerminal {
    pid_t pid = -1;
    Fd master;
    Fd slave;  // the test's own descriptor: settings stay readable after the run
    termios before{};
    std::string seen;  // everything read from the master so far
    unsigned short rows = 25;     // the terminal's size
    unsigned short columns = 80;
    bool input_from_null = false; // standard input is /dev/null, not the terminal
    bool no_readable_terminal = false;  // no standard descriptor can read the terminal
    long descriptor_limit = -1;   // RLIMIT_NOFILE of the run, when not -1
    int output_fd = -1;           // the run's standard output instead of the terminal, when not -1
    int error_fd = -1;            // the run's standard error instead, when not -1
    bool unopenable_tty = false;  // opening /dev/tty fails (EACCES); exit 98 where that cannot be arranged

    VdOnTerminal() = default;
    VdOnTerminal(const VdOnTerminal&) = delete;
    VdOnTerminal& operator=(const VdOnTerminal&) = delete;
    ~VdOnTerminal() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    bool start(const std::vector<std::string>& arguments, const std::string& cwd, const std::string& locale,
               const std::vector<std::string>& more_environment = {}) {
        termios settings;
        if (!plain_terminal_settings(&settings)) return false;
        winsize size{};
        size.ws_row = rows;
        size.ws_col = columns;
        // The child waits for a byte here, so that the settings are taken
        // before the program can touch them.
        int go[2];
        if (pipe2(go, O_CLOEXEC) != 0) return false;
        Fd go_read, go_write;
        go_read.reset(go[0]);
        go_write.reset(go[1]);

        std::string binary = VD_BINARY;
        std::vector<std::string> environment = {"TZ=UTC", "TERM=xterm", "LANG=" + locale, "LC_ALL=" + locale};
        // A variable given again replaces the one above: getenv finds the first.
        for (const std::string& variable : more_environment) {
            const std::string name = variable.substr(0, variable.find('=') + 1);
            std::erase_if(environment, [&](const std::string& had) { return had.rfind(name, 0) == 0; });
            environment.push_back(variable);
        }
        std::vector<char*> argv{binary.data()};
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);

        int master_fd = -1;
        pid = forkpty(&master_fd, nullptr, &settings, &size);
        if (pid < 0) return false;
        if (pid == 0) {
            char byte;
            if (::read(go_read.fd, &byte, 1) != 1) _exit(90);
            if (::chdir(cwd.c_str()) != 0) _exit(91);
            if (output_fd >= 0 && ::dup2(output_fd, STDOUT_FILENO) < 0) _exit(96);
            if (error_fd >= 0 && ::dup2(error_fd, STDERR_FILENO) < 0) _exit(97);
            // Only what the test gives: a descriptor limit counts from here.
            ::close_range(3, ~0U, 0);
            // A shell without job control starts background tests with
            // SIGINT and SIGQUIT ignored, and vd keeps ignored signals
            // ignored; a user's terminal session has them at default.
            for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGPIPE}) signal(sig, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            if (input_from_null) {
                const int null_fd = ::open("/dev/null", O_RDONLY);
                if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0) _exit(93);
                ::close(null_fd);
            }
            if (no_readable_terminal) {
                // Output still reaches the terminal, through a descriptor
                // that cannot read it.
                const int null_fd = ::open("/dev/null", O_RDWR);
                const int out_fd = ::open(ttyname(STDOUT_FILENO), O_WRONLY | O_NOCTTY);
                if (null_fd < 0 || out_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0 ||
                    (error_fd < 0 && ::dup2(null_fd, STDERR_FILENO) < 0) || ::dup2(out_fd, STDOUT_FILENO) < 0)
                    _exit(95);
                ::close(null_fd);
                ::close(out_fd);
            }
            if (unopenable_tty) {
                // In a mount namespace of the run's own, /dev/tty is on a
                // mount that opens no device, not even for root.
                if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("/dev/tty", "/dev/tty", nullptr, MS_BIND, nullptr) != 0 ||
                    mount(nullptr, "/dev/tty", nullptr, MS_REMOUNT | MS_BIND | MS_NODEV, nullptr) != 0)
                    _exit(98);
            }
            if (descriptor_limit >= 0) {
                rlimit files{static_cast<rlim_t>(descriptor_limit), static_cast<rlim_t>(descriptor_limit)};
                if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(94);
            }
            alarm(CHILD_SECONDS);  // survives exec
            execve(binary.c_str(), argv.data(), envp.data());
            _exit(92);
        }
        master.reset(master_fd);
        slave.reset(::open(ptsname(master.fd), O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (slave.fd < 0 || tcgetattr(slave.fd, &before) != 0) return false;
        return ::write(go_write.fd, "g", 1) == 1;
    }

    // Reads what the master has within ms milliseconds; false when nothing came.
    bool read_some(int ms) {
        pollfd ready{master.fd, POLLIN, 0};
        int n = poll(&ready, 1, ms);
        if (n <= 0 || (ready.revents & POLLIN) == 0) return false;
        char buffer[4096];
        ssize_t got = ::read(master.fd, buffer, sizeof buffer);
        if (got <= 0) return false;
        seen.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    // Reads until text appears at or after from; its position, or npos.
    std::size_t read_until(const std::string& text, std::size_t from) {
        long deadline = now_ms() + WAIT_MS;
        for (;;) {
            std::size_t found = seen.find(text, from);
            if (found != std::string::npos) return found;
            long left = deadline - now_ms();
            if (left <= 0) return std::string::npos;
            read_some(static_cast<int>(left));
        }
    }

    // Whether the master stays silent for ms milliseconds.
    bool quiet_for(int ms) {
        std::size_t had = seen.size();
        long deadline = now_ms() + ms;
        for (long left = ms; left > 0; left = deadline - now_ms()) read_some(static_cast<int>(left));
        return seen.size() == had;
    }

    // Waits until the program has the terminal in single-key mode.
    bool wait_single_key_mode() {
        long deadline = now_ms() + WAIT_MS;
        termios now;
        while (now_ms() < deadline) {
            if (tcgetattr(slave.fd, &now) == 0 && (now.c_lflag & ICANON) == 0) return true;
            usleep(1000);
        }
        return false;
    }

    // Waits until the program stops; its wait status, or -1 when it ended
    // instead or WAIT_MS passed.
    int wait_stopped() {
        long deadline = now_ms() + WAIT_MS;
        for (;;) {
            int status = 0;
            pid_t done = waitpid(pid, &status, WUNTRACED | WNOHANG);
            if (done == pid && WIFSTOPPED(status)) return status;
            if (done == pid) pid = -1;
            if (done != 0 || now_ms() > deadline) return -1;
            read_some(10);
        }
    }

    void type(const std::string& keys) {
        ASSERT_EQ(::write(master.fd, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Waits for the program to end, reading its output meanwhile so that it
    // never blocks on a full terminal; kills it after WAIT_MS. The status,
    // or -1.
    int finish() {
        long deadline = now_ms() + WAIT_MS;
        int status = 0;
        for (;;) {
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) break;
            if (done < 0 || now_ms() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                pid = -1;
                return -1;
            }
            read_some(10);
        }
        pid = -1;
        while (read_some(50)) {}
        return status;
    }

    std::string settings_changes() {
        termios after;
        if (tcgetattr(slave.fd, &after) != 0) return std::string("tcgetattr: ") + std::strerror(errno);
        return settings_difference(before, after);
    }
};

// Sets an environment variable for the test's own process (and the runs
// it starts) while it lives.
struct ScopedVariable {
    std::string name;
    bool had = false;
    std::string old;
    ScopedVariable(const char* variable, const char* value) : name(variable) {
        const char* current = getenv(variable);
        had = current != nullptr;
        if (had) old = current;
        setenv(variable, value, 1);
    }
    ~ScopedVariable() {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

}  // namespace test
