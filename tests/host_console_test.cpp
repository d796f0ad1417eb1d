// The key decoder on a table of byte sequences, and console services run
// in child processes: keys through a pseudo-terminal, signals at the
// prompt, write failures and their exit status.
#include "platform/host.h"
#include "platform/console/keys.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <locale.h>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using test::Fd;
using test::describe;
using test::now_ms;

// No child outlives this, whatever goes wrong in it.
constexpr unsigned CHILD_SECONDS = 20;
constexpr int WAIT_MS = 5000;

bool make_pipe(Fd* read_end, Fd* write_end) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    read_end->reset(ends[0]);
    write_end->reset(ends[1]);
    return true;
}

void write_bytes(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Reads exactly size bytes unless WAIT_MS pass or the writer closes.
bool read_exact(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    long deadline = now_ms() + WAIT_MS;
    while (size > 0) {
        pollfd ready{fd, POLLIN, 0};
        long left = deadline - now_ms();
        if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) return false;
        ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Waits for pid to end (or, with WUNTRACED, stop); kills it after WAIT_MS.
int wait_status(pid_t pid, int options = 0) {
    long deadline = now_ms() + WAIT_MS;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, options | WNOHANG);
        if (done == pid) return status;
        if (done < 0) return -1;
        if (now_ms() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(1000);
    }
}

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// The child's end of the go pipe, for bodies that wait for more releases.
int g_go_fd_for_child = -1;

// A child on a new pseudo-terminal, its controlling terminal. It waits for
// a byte on the go pipe before running its body, so the parent can take
// the terminal's settings first; it reports through the codes pipe.
struct PtyChild {
    pid_t pid = -1;
    Fd master;
    Fd slave;  // the parent's own descriptor: outlives the child
    Fd codes;
    Fd go;
    termios before{};

    PtyChild() = default;
    PtyChild(const PtyChild&) = delete;
    PtyChild& operator=(const PtyChild&) = delete;
    ~PtyChild() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    bool start(void (*body)(int codes_fd)) {
        Fd codes_write, go_read;
        if (!make_pipe(&codes, &codes_write) || !make_pipe(&go_read, &go)) return false;
        std::fflush(nullptr);
        int master_fd = -1;
        pid = forkpty(&master_fd, nullptr, nullptr, nullptr);
        if (pid < 0) return false;
        if (pid == 0) {
            alarm(CHILD_SECONDS);
            char byte;
            if (read(go_read.fd, &byte, 1) != 1) _exit(90);
            g_go_fd_for_child = go_read.fd;
            body(codes_write.fd);
            _exit(0);
        }
        master.reset(master_fd);
        slave.reset(open(ptsname(master.fd), O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (slave.fd < 0 || tcgetattr(slave.fd, &before) != 0) return false;
        return release();
    }

    // Lets the child take its next step.
    bool release() { return write(go.fd, "g", 1) == 1; }

    // Waits until the child has put the terminal into single-key mode.
    bool wait_raw() {
        long deadline = now_ms() + WAIT_MS;
        termios now;
        while (now_ms() < deadline) {
            if (tcgetattr(slave.fd, &now) == 0 && (now.c_lflag & ICANON) == 0) return true;
            usleep(500);
        }
        return false;
    }

    void type(const std::string& keys) { write_bytes(master.fd, keys.data(), keys.size()); }

    bool next_code(int* code) { return read_exact(codes.fd, code, sizeof *code); }

    bool settings_unchanged() {
        termios now;
        return tcgetattr(slave.fd, &now) == 0 && same_settings(now, before);
    }

    int finish(int options = 0) {
        int status = wait_status(pid, options);
        if (!(options & WUNTRACED) || status == -1 || !WIFSTOPPED(status)) pid = -1;
        return status;
    }
};

void send_code(int fd, int code) { write_bytes(fd, &code, sizeof code); }

// Reads keys, one per go byte from the parent, until 'q'.
void key_per_release(int codes_fd) {
    for (;;) {
        int code = KbdCharIn();
        send_code(codes_fd, code);
        if (code == 'q') return;
        char byte;
        if (read(g_go_fd_for_child, &byte, 1) != 1) _exit(91);
    }
}

// Bytes the master gets until it stays silent for ms milliseconds.
std::string read_until_quiet(int fd, int ms) {
    std::string got;
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, ms) <= 0) return got;
        char buffer[256];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return got;
        got.append(buffer, static_cast<std::size_t>(n));
    }
}

const char k_job_prompt[] = "again\r";

// A job-control shell in miniature. The body's process leads the session;
// its job, a child in a process group of its own, reads one key in the
// foreground and sends its code. The shell sends the job's pid, then
// obeys one command byte from the parent at a time: 'w' waits for the job
// to stop or end and sends its wait status (taking the terminal back after
// a stop, or returning after the end), 'b' continues it in the background
// and 'f' in the foreground.
void shell_with_job(int codes_fd) {
    Fd ready_read, ready_write;
    if (!make_pipe(&ready_read, &ready_write)) _exit(93);
    const pid_t job = fork();
    if (job < 0) _exit(94);
    if (job == 0) {
        alarm(CHILD_SECONDS);
        setpgid(0, 0);
        char byte;
        if (read(ready_read.fd, &byte, 1) != 1) _exit(90);
        host_init_process();
        host_set_key_prompt(k_job_prompt);
        send_code(codes_fd, KbdCharIn());
        _exit(0);
    }
    // Like a shell, it hands the terminal on and takes it back while it is
    // not the foreground.
    signal(SIGTTOU, SIG_IGN);
    setpgid(job, job);
    tcsetpgrp(STDIN_FILENO, job);
    write_bytes(ready_write.fd, "g", 1);
    send_code(codes_fd, job);
    for (;;) {
        char command;
        if (read(g_go_fd_for_child, &command, 1) != 1) _exit(91);
        if (command == 'w') {
            int status = 0;
            if (waitpid(job, &status, WUNTRACED) != job) _exit(95);
            if (WIFSTOPPED(status)) tcsetpgrp(STDIN_FILENO, getpgrp());
            send_code(codes_fd, status);
            if (!WIFSTOPPED(status)) return;
        } else {
            if (command == 'f') tcsetpgrp(STDIN_FILENO, job);
            kill(job, SIGCONT);
        }
    }
}

struct KeyCase {
    const char* name;
    std::string typed;
    std::vector<int> codes;
};

// Every code the bytes make, one key after another, as they would arrive
// all at once.
std::vector<int> decoded_codes(const std::string& typed) {
    std::vector<int> codes;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(typed.data());
    for (std::size_t at = 0; at < typed.size();) {
        const DecodedKey key = decode_key(bytes + at, typed.size() - at);
        if (key.used == 0) {
            codes.push_back(-1);  // would never end
            break;
        }
        codes.push_back(key.code);
        if (key.scan_code >= 0) codes.push_back(key.scan_code);
        at += key.used;
    }
    return codes;
}

TEST(KeyDecoder, TerminalBytesBecomeKeyCodes) {
    const std::vector<KeyCase> cases = {
        {"letter", "y", {'y'}},
        {"capital", "N", {'N'}},
        {"Enter sends CR", "\r", {13}},
        {"cursor up", "\x1b[A", {0xE0, 0x48}},
        {"cursor left", "\x1b[D", {0xE0, 0x4B}},
        {"F1 as SS3", "\x1bOP", {0xE0, 0x3B}},
        {"End as SS3", "\x1bOF", {0xE0, 0x4F}},
        {"Home as CSI", "\x1b[H", {0xE0, 0x47}},
        {"lone Escape", "\x1b", {27}},
        {"PgUp", "\x1b[5~", {0xE0, 0x49}},
        {"PgDn", "\x1b[6~", {0xE0, 0x51}},
        {"Delete with Shift", "\x1b[3;2~", {0xE0, 0x53}},
        {"Ctrl-Right", "\x1b[1;5C", {0xE0, 0x4D}},
        {"F5", "\x1b[15~", {0xE0, 0x3F}},
        {"F10", "\x1b[21~", {0xE0, 0x44}},
        {"F12", "\x1b[24~", {0xE0, 0x86}},
        {"Linux console F2", "\x1b[[B", {0xE0, 0x3C}},
        {"unknown number, then a key", "\x1b[99~z", {0xE0, 0xFF, 'z'}},
        {"Alt-x", "\x1bx", {0xE0, 0xFF}},
        {"keys typed ahead", "ab", {'a', 'b'}},
        {"sequence then a key", "\x1b[Bk", {0xE0, 0x50, 'k'}},
        {"Escape twice", "\x1b\x1b", {27, 27}},
        {"e acute, two bytes", "\xc3\xa9", {0xE9}},
        {"a wide character, three bytes", "\xe6\x97\xa5", {0x65E5}},
        {"an emoji, four bytes", "\xf0\x9f\x98\x80", {0x1F600}},
        {"two characters typed ahead", "\xc3\xbc\xd0\x96", {0xFC, 0x416}},
        {"a character, then a letter", "\xc3\xa9n", {0xE9, 'n'}},
        {"a character cut short by a letter", "\xe6\x97n", {0xE6, 'n'}},
        {"a character cut short by Escape", "\xc3\x1b[A", {0xC3, 0xE0, 0x48}},
        {"a lead byte alone (Latin-1 e acute)", "\xe9", {0xE9}},
        {"a continuation byte alone", "\xa9", {0xA9}},
        {"overlong", "\xe0\x80\xaf", {0xE0}},
        {"surrogate", "\xed\xa0\x80", {0xED}},
        {"Alt with a character", "\x1b\xc3\xa9k", {0xE0, 0xFF, 'k'}},
    };
    for (const KeyCase& c : cases) EXPECT_EQ(decoded_codes(c.typed), c.codes) << c.name;
}

// Through a real terminal: single-key mode while a key is read, the
// settings as they were after every key, and bytes typed ahead kept for
// the next key.
TEST(HostConsoleKeys, KeysThroughATerminalInSingleKeyMode) {
    const std::vector<KeyCase> cases = {
        {"letter", "y", {'y'}},
        {"cursor up", "\x1b[A", {0xE0, 0x48}},
        {"e acute, two bytes", "\xc3\xa9", {0xE9}},
        {"keys typed ahead", "ab", {'a', 'b'}},
        {"a character cut short by Escape", "\xc3\x1b[A", {0xC3, 0xE0, 0x48}},
    };
    PtyChild child;
    ASSERT_TRUE(child.start([](int codes_fd) {
        key_per_release(codes_fd);
    })) << std::strerror(errno);
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(child.wait_raw());
        child.type(c.typed);
        for (std::size_t i = 0; i < c.codes.size(); ++i) {
            if (i > 0) {
                ASSERT_TRUE(child.release());
            }
            int code = -1;
            ASSERT_TRUE(child.next_code(&code)) << "code " << i << " never came";
            EXPECT_EQ(code, c.codes[i]) << "code " << i;
            // The child now waits for the next release, outside KbdCharIn.
            EXPECT_TRUE(child.settings_unchanged()) << "after code " << i;
        }
        ASSERT_TRUE(child.release());
    }
    ASSERT_TRUE(child.wait_raw());
    child.type("q");
    int code = -1;
    ASSERT_TRUE(child.next_code(&code));
    EXPECT_EQ(code, 'q');
    int status = child.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
    EXPECT_TRUE(child.settings_unchanged());
}

// The key wait's work in the child: a pipe it fills itself, one byte for
// each round of work, five rounds in all.
constexpr int k_work_rounds = 5;
constexpr int k_work_done = -1;
int g_work_pipe[2] = {-1, -1};
int g_work_codes_fd = -1;
int g_work_rounds = 0;
int g_work_ends = 0;

int begin_work(void*) {
    write_bytes(g_work_pipe[1], "w", 1);
    return g_work_pipe[0];
}

void more_work(void*) {
    char byte;
    if (read(g_work_pipe[0], &byte, 1) != 1) _exit(92);
    if (++g_work_rounds < k_work_rounds)
        write_bytes(g_work_pipe[1], "w", 1);
    else
        send_code(g_work_codes_fd, k_work_done);
}

void end_work(void*) { ++g_work_ends; }

// While a key is awaited the work given runs each time its descriptor is
// readable, and is ended once, when the key comes.
TEST(HostConsoleKeys, TheKeyWaitsWorkRunsUntilTheKeyComes) {
    PtyChild child;
    ASSERT_TRUE(child.start([](int codes_fd) {
        if (pipe(g_work_pipe) != 0) _exit(93);
        g_work_codes_fd = codes_fd;
        send_code(codes_fd, host_read_key({nullptr, begin_work, more_work, end_work}));
        send_code(codes_fd, g_work_rounds);
        send_code(codes_fd, g_work_ends);
    })) << std::strerror(errno);
    int code = 0;
    ASSERT_TRUE(child.next_code(&code));
    EXPECT_EQ(code, k_work_done) << "the work did not run while the key was awaited";
    ASSERT_TRUE(child.wait_raw());
    child.type("y");
    int rounds = -1;
    int ends = -1;
    ASSERT_TRUE(child.next_code(&code) && child.next_code(&rounds) && child.next_code(&ends));
    EXPECT_EQ(code, 'y');
    EXPECT_EQ(rounds, k_work_rounds);
    EXPECT_EQ(ends, 1);
    int status = child.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
    EXPECT_TRUE(child.settings_unchanged());
}

// Ctrl-Z at a key read and fg, Ctrl-Z again, bg and fg. Stopped, the
// terminal is as it was; continued in the background the job leaves it
// alone (setting it would stop the job with SIGTTOU before its read stops
// it with SIGTTIN); each time it is continued in the foreground it is in
// single-key mode again and writes the prompt once more, once.
TEST(HostConsoleKeys, StopBackgroundAndForegroundAtAKeyRead) {
    if (test::under_thread_sanitizer()) GTEST_SKIP() << "ThreadSanitizer holds the continue's handler until the key is read";
    PtyChild child;
    ASSERT_TRUE(child.start(shell_with_job)) << std::strerror(errno);
    int job = -1;
    ASSERT_TRUE(child.next_code(&job));
    ASSERT_GT(job, 0);
    auto command = [&](char c) { write_bytes(child.go.fd, &c, 1); };
    auto next_stop = [&] {
        command('w');
        int status = -1;
        if (!child.next_code(&status)) return -1;
        EXPECT_TRUE(WIFSTOPPED(status)) << describe(status);
        return WIFSTOPPED(status) ? WSTOPSIG(status) : 0;
    };
    auto expect_prompt_once = [&] {
        std::string prompt(sizeof k_job_prompt - 1, '\0');
        ASSERT_TRUE(read_exact(child.master.fd, prompt.data(), prompt.size())) << "no prompt in the foreground";
        EXPECT_EQ(prompt, k_job_prompt);
        EXPECT_EQ(read_until_quiet(child.master.fd, 100), "") << "more than the prompt";
        EXPECT_TRUE(child.wait_raw());
    };

    ASSERT_TRUE(child.wait_raw());
    child.type("\x1a");
    EXPECT_EQ(next_stop(), SIGTSTP);
    EXPECT_TRUE(child.settings_unchanged()) << "single-key mode left to the shell";
    command('f');
    expect_prompt_once();

    child.type("\x1a");
    EXPECT_EQ(next_stop(), SIGTSTP);
    command('b');
    const int stop = next_stop();
    EXPECT_EQ(stop, SIGTTIN) << "stopped by " << strsignal(stop);
    EXPECT_TRUE(child.settings_unchanged()) << "set from the background";
    EXPECT_EQ(read_until_quiet(child.master.fd, 100), "") << "written from the background";
    command('f');
    expect_prompt_once();

    child.type("k");
    int code = -1;
    ASSERT_TRUE(child.next_code(&code));
    EXPECT_EQ(code, 'k');
    command('w');
    int job_status = -1;
    ASSERT_TRUE(child.next_code(&job_status));
    EXPECT_TRUE(WIFEXITED(job_status) && WEXITSTATUS(job_status) == 0) << describe(job_status);
    EXPECT_EQ(read_until_quiet(child.master.fd, 100), "") << "the key echoed";
    int status = child.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
    EXPECT_TRUE(child.settings_unchanged());
}

struct ReportCase {
    const char* name;
    std::string detail;
    std::string utf8;        // on a terminal with a UTF-8 locale
    std::string eight_bit;   // on a terminal with the C locale
    std::string redirected;  // through a pipe
};

// What host_report writes in a child whose standard error is a new
// pseudo-terminal (without the mapping of line feeds) or a pipe, under
// locale; "" with a failure when the child fails.
std::string child_report(const std::string& detail, const char* locale, bool on_terminal) {
    Fd read_end, write_end;
    if (on_terminal) {
        int master = -1, slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
            return "";
        }
        read_end.reset(master);
        write_end.reset(slave);
        termios settings;
        if (tcgetattr(slave, &settings) == 0) {
            settings.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
            tcsetattr(slave, TCSANOW, &settings);
        }
    } else if (!make_pipe(&read_end, &write_end)) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return "";
    }
    const bool utf8 = std::string(locale) != "C";
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return "";
    if (pid == 0) {
        alarm(CHILD_SECONDS);
        setenv("LC_ALL", locale, 1);
        // The locale is read once a process: this one must not have it yet.
        if (host_locale_is_utf8() != utf8) _exit(97);
        if (dup2(write_end.fd, STDERR_FILENO) < 0) _exit(98);
        host_report("cannot list ", detail);
        _exit(0);
    }
    write_end.reset();
    std::string got;
    // Until the writer is gone: end of file on a pipe, EIO on a terminal.
    for (std::string more = read_until_quiet(read_end.fd, WAIT_MS); !more.empty();
         more = read_until_quiet(read_end.fd, WAIT_MS))
        got += more;
    const int status = wait_status(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
    return got;
}

// Reports on a terminal's standard error are masked as names are on the
// screen, every byte above 127 where the locale is not UTF-8; redirected
// they keep every byte but C0 and DEL.
TEST(HostReport, ControlsOfMessagesAreMaskedOnATerminal) {
    const std::string a495(495, 'a');  // "vd: cannot list " and these fill 511 bytes
    const std::string b600(600, 'b');
    const std::vector<ReportCase> cases = {
        {"CSI as a byte", "a\x9b" "31m", "a?31m", "a?31m", "a\x9b" "31m"},
        {"CSI as U+009B", "a\xc2\x9b" "32m", "a?32m", "a??32m", "a\xc2\x9b" "32m"},
        {"e acute", "caf\xc3\xa9", "caf\xc3\xa9", "caf??", "caf\xc3\xa9"},
        {"bytes that are not UTF-8", "bad\xff\xfe", "bad??", "bad??", "bad\xff\xfe"},
        {"C0 and DEL", "esc\x1b[2J\x7f\nend", "esc?[2J??end", "esc?[2J??end", "esc?[2J??end"},
        {"a sequence cut short", "\xe6\x97n", "??n", "??n", "\xe6\x97n"},
        {"a character across the buffer's end, then U+0085", a495 + "\xc3\xa9\xc2\x85" + b600,
         a495 + "\xc3\xa9?" + b600, a495 + "????" + b600, a495 + "\xc3\xa9\xc2\x85" + b600},
    };
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    const bool have_utf8 = utf8 != nullptr;
    if (utf8 != nullptr) freelocale(utf8);
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = "vd: cannot list ";
        if (have_utf8) {
            EXPECT_EQ(child_report(c.detail, "C.UTF-8", true), line + c.utf8 + "\n");
        }
        EXPECT_EQ(child_report(c.detail, "C", true), line + c.eight_bit + "\n");
        EXPECT_EQ(child_report(c.detail, have_utf8 ? "C.UTF-8" : "C", false), line + c.redirected + "\n");
    }
}

}  // namespace
