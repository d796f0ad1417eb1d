// The built program on a pseudo-terminal: the pause prompt answered from
// the keyboard, the terminal's settings after the run, names that carry
// control bytes, and the box shapes a terminal's character set asks for.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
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

#include "test_support.h"

namespace {

// The child is killed by its own alarm if everything else fails.
constexpr unsigned CHILD_SECONDS = 20;
// Longest wait for any one thing the child should do.
constexpr int WAIT_MS = 5000;
// Silence that shows the child is waiting for a key.
constexpr int QUIET_MS = 300;

const std::string PROMPT = "More ( Y, n )\r";

struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset(int value = -1) {
        if (fd >= 0) ::close(fd);
        fd = value;
    }
};

long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

std::string describe(int status) {
    if (status == -1) return "no status (timed out)";
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// The fields that differ between two terminal settings, "" when none do.
std::string settings_difference(const termios& before, const termios& after) {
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
bool plain_terminal_settings(termios* settings) {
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

    VdOnTerminal() = default;
    VdOnTerminal(const VdOnTerminal&) = delete;
    VdOnTerminal& operator=(const VdOnTerminal&) = delete;
    ~VdOnTerminal() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    bool start(const std::vector<std::string>& arguments, const std::string& cwd, const std::string& locale) {
        termios settings;
        if (!plain_terminal_settings(&settings)) return false;
        winsize size{};
        size.ws_row = 25;
        size.ws_col = 80;
        // The child waits for a byte here, so that the settings are taken
        // before the program can touch them.
        int go[2];
        if (pipe2(go, O_CLOEXEC) != 0) return false;
        Fd go_read, go_write;
        go_read.reset(go[0]);
        go_write.reset(go[1]);

        std::string binary = VD_BINARY;
        std::vector<std::string> environment = {"TZ=UTC", "TERM=xterm", "LANG=" + locale, "LC_ALL=" + locale};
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
            // A shell without job control starts background tests with
            // SIGINT and SIGQUIT ignored, and vd keeps ignored signals
            // ignored; a user's terminal session has them at default.
            for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGPIPE}) signal(sig, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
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

test::RunResult run_redirected(const std::vector<std::string>& arguments, const std::string& cwd,
                               const char* locale) {
    ScopedVariable lang("LANG", locale);
    ScopedVariable all("LC_ALL", locale);
    return test::run_vd(arguments, cwd, 20);
}

int count_of(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::string file_name(int number) {
    char name[16];
    std::snprintf(name, sizeof name, "file%02d", number);
    return name;
}

// Sixty files: 1 header line, 60 entry lines and 3 summary rows, so a run
// has two full pages after the banner's page and a third partial one.
struct PagingTree {
    test::TempTree tree;
    PagingTree() {
        for (int i = 0; i < 60; ++i) {
            tree.file(file_name(i), std::string(static_cast<std::size_t>(i), 'x'));
            tree.mtime(file_name(i), test::utc(2020, 1, 2, 3, 4, 6));
        }
    }
};

TEST(PtyPager, PromptsAfterEachScreenfulAndQuitsOnN) {
    PagingTree fixture;
    VdOnTerminal vd;
    ASSERT_TRUE(vd.start({}, fixture.tree.root, "C")) << std::strerror(errno);

    std::size_t first = vd.read_until(PROMPT, 0);
    ASSERT_NE(first, std::string::npos) << "no first prompt; seen:\n" << vd.seen;
    ASSERT_TRUE(vd.wait_single_key_mode()) << "the prompt does not read the terminal";
    EXPECT_TRUE(vd.quiet_for(QUIET_MS)) << "output went on without a key";
    vd.type("y");

    std::size_t second = vd.read_until(PROMPT, first + PROMPT.size());
    ASSERT_NE(second, std::string::npos) << "no second prompt; seen:\n" << vd.seen;
    ASSERT_TRUE(vd.wait_single_key_mode());
    EXPECT_TRUE(vd.quiet_for(QUIET_MS)) << "output went on without a key";
    vd.type("n");

    int status = vd.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
    EXPECT_EQ(vd.settings_changes(), "");

    // Banner, header and 18 entries; then 24 entries; after "n" nothing.
    std::vector<std::string> page1 = lines_of(vd.seen.substr(0, first));
    std::vector<std::string> page2 = lines_of(vd.seen.substr(first + PROMPT.size(), second - first - PROMPT.size()));
    ASSERT_EQ(page1.size(), 24u);
    ASSERT_EQ(page2.size(), 24u);
    EXPECT_EQ(page1[5].rfind("\x1b[32m[ ", 0), 0u) << page1[5];
    for (int i = 0; i < 18; ++i) EXPECT_EQ(page1[6 + i].rfind(file_name(i) + " ", 0), 0u) << page1[6 + i];
    for (int i = 0; i < 24; ++i) EXPECT_EQ(page2[i].rfind(file_name(18 + i) + " ", 0), 0u) << page2[i];
    EXPECT_EQ(vd.seen.size(), second + PROMPT.size()) << "written after n: " << vd.seen.substr(second);

    // The same run redirected, where the prompt reads Enter and the listing
    // goes on: the terminal got exactly its bytes up to the second prompt.
    test::RunResult redirected = run_redirected({}, fixture.tree.root, "C");
    ASSERT_EQ(redirected.status, 0) << redirected.err;
    ASSERT_GE(redirected.out.size(), vd.seen.size());
    EXPECT_EQ(redirected.out.substr(0, vd.seen.size()), vd.seen);
    EXPECT_NE(redirected.out.find(" 60 files(s)", vd.seen.size()), std::string::npos);
}

struct InterruptCase {
    const char* name;
    std::string key;
    int signal_number;
};

TEST(PtyPager, InterruptAtPromptRestoresTerminal) {
    const std::vector<InterruptCase> cases = {
        {"Ctrl-C", "\x03", SIGINT},
        {"Ctrl-backslash", "\x1c", SIGQUIT},
    };
    PagingTree fixture;
    for (const InterruptCase& c : cases) {
        SCOPED_TRACE(c.name);
        VdOnTerminal vd;
        ASSERT_TRUE(vd.start({}, fixture.tree.root, "C")) << std::strerror(errno);
        std::size_t prompt = vd.read_until(PROMPT, 0);
        ASSERT_NE(prompt, std::string::npos) << "no prompt; seen:\n" << vd.seen;
        ASSERT_TRUE(vd.wait_single_key_mode());
        ASSERT_NE(vd.settings_changes(), "") << "single-key mode looks like the settings before";
        vd.type(c.key);
        int status = vd.finish();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number) << describe(status);
        EXPECT_EQ(vd.settings_changes(), "");
        EXPECT_EQ(vd.seen.size(), prompt + PROMPT.size()) << "written after the key: " << vd.seen.substr(prompt);
    }
}

// The program's own escape sequences; anything else after ESC came from a name.
bool only_own_escapes(const std::string& text, std::string* stray) {
    static const char* const own[] = {"\x1b[0m", "\x1b[1m", "\x1b[32m", "\x1b[36m"};
    for (std::size_t at = text.find('\x1b'); at != std::string::npos; at = text.find('\x1b', at + 1)) {
        bool known = false;
        for (const char* sequence : own) known = known || text.compare(at, std::strlen(sequence), sequence) == 0;
        if (!known) {
            *stray = text.substr(at, 12);
            return false;
        }
    }
    return true;
}

struct SafetyCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string on_terminal;  // how the name shows on the terminal
    std::string redirected;   // the same place in redirected output
};

TEST(PtyTerminalSafety, ControlBytesOfNamesShowAsQuestionMarks) {
    const std::string file = "evil\x1b[31m\nname";
    const std::string directory = "sub\x1b]0;t\x07\x7f";
    test::TempTree tree;
    tree.file(file, "abc");
    tree.dir(directory);
    tree.file(directory + "/inner", "i");
    const std::vector<SafetyCase> cases = {
        {"file entry", {"-p"}, "\nevil?[31m?name ", "\n" + file + " "},
        {"directory entry", {"-p"}, "\x1b[36msub?]0;t?? ", "\x1b[36m" + directory + " "},
        // With recursion the directory is no entry line but a header path.
        {"header path", {"-p", "-r"}, "\\sub?]0;t?? ]\x1b[0m\n", "\\" + directory + " ]\x1b[0m\n"},
    };
    for (const SafetyCase& c : cases) {
        SCOPED_TRACE(c.name);
        VdOnTerminal vd;
        ASSERT_TRUE(vd.start(c.arguments, tree.root, "C")) << std::strerror(errno);
        int status = vd.finish();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
        EXPECT_EQ(vd.settings_changes(), "");
        const std::string& shown = vd.seen;
        EXPECT_NE(shown.find(c.on_terminal), std::string::npos) << shown;
        EXPECT_EQ(shown.find(file), std::string::npos);
        EXPECT_EQ(shown.find('\x07'), std::string::npos);
        EXPECT_EQ(shown.find('\x7f'), std::string::npos);
        std::string stray;
        EXPECT_TRUE(only_own_escapes(shown, &stray)) << "stray sequence: " << stray;

        test::RunResult redirected = run_redirected(c.arguments, tree.root, "C");
        ASSERT_EQ(redirected.status, 0) << redirected.err;
        EXPECT_NE(redirected.out.find(c.redirected), std::string::npos) << redirected.out;
        EXPECT_EQ(redirected.out.find("?[31m"), std::string::npos);
    }
}

struct Shape {
    char cp437;
    const char* utf8;
};

const Shape g_shapes[] = {
    {'\xD5', "\u2552"}, {'\xCD', "\u2550"}, {'\xB8', "\u2555"},
    {'\xB3', "\u2502"}, {'\xD4', "\u2558"}, {'\xBE', "\u255B"},
};

std::string utf8_shapes_to_cp437(std::string text) {
    for (const Shape& shape : g_shapes) {
        std::string from = shape.utf8;
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
            text.replace(at, from.size(), 1, shape.cp437);
    }
    return text;
}

struct ShapeCase {
    const char* locale;
    bool on_terminal;
    bool utf8_expected;
};

TEST(PtyBoxShapes, TerminalCharacterSetChoosesTheShapes) {
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (utf8 == nullptr) GTEST_SKIP() << "no C.UTF-8 locale on this machine";
    freelocale(utf8);

    test::TempTree tree;
    tree.file("one.txt", "1");
    tree.file("two.exe", "22", 0755);
    tree.dir("three");
    // Redirected in the C locale: the reference bytes.
    test::RunResult reference = run_redirected({"-p"}, tree.root, "C");
    ASSERT_EQ(reference.status, 0) << reference.err;
    for (const Shape& shape : g_shapes) ASSERT_NE(reference.out.find(shape.cp437), std::string::npos);

    const std::vector<ShapeCase> cases = {
        {"C.UTF-8", true, true},
        {"C", true, false},
        {"POSIX", true, false},
        {"C.UTF-8", false, false},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + (c.on_terminal ? " on a terminal" : " redirected"));
        std::string output;
        if (c.on_terminal) {
            VdOnTerminal vd;
            ASSERT_TRUE(vd.start({"-p"}, tree.root, c.locale)) << std::strerror(errno);
            int status = vd.finish();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
            EXPECT_EQ(vd.settings_changes(), "");
            output = vd.seen;
        } else {
            test::RunResult redirected = run_redirected({"-p"}, tree.root, c.locale);
            EXPECT_EQ(redirected.status, 0) << redirected.err;
            output = redirected.out;
        }
        for (const Shape& shape : g_shapes) {
            int bytes = count_of(output, std::string(1, shape.cp437));
            int characters = count_of(output, shape.utf8);
            int expected = count_of(reference.out, std::string(1, shape.cp437));
            if (c.utf8_expected) {
                EXPECT_EQ(bytes, 0) << "CP437 byte " << int(static_cast<unsigned char>(shape.cp437));
                EXPECT_EQ(characters, expected) << shape.utf8;
            } else {
                EXPECT_EQ(bytes, expected) << "CP437 byte " << int(static_cast<unsigned char>(shape.cp437));
                EXPECT_EQ(characters, 0) << shape.utf8;
            }
        }
        // Apart from the shapes, the very bytes of the redirected run.
        EXPECT_EQ(utf8_shapes_to_cp437(output), reference.out);
    }
}

}  // namespace
