// The built program on a pseudo-terminal: the pause prompt answered from
// the keyboard, also after a stop, the terminal's settings after the run, names that carry
// control bytes, the box shapes a terminal's character set or VD_BOX asks for, and
// names measured in screen columns on a UTF-8 terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <locale.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "names_fixture.h"
#include "terminal_session.h"
#include "test_support.h"

namespace {

using test::Fd;
using test::count_of;
using test::describe;
using test::now_ms;
using test::without_escapes;
using test::VdOnTerminal;
using test::lines_of;
using test::ScopedVariable;
using test::PROMPT;
using test::PROMPT_ERASED;
using test::QUIET_MS;
using test::WAIT_MS;
using test::plain_terminal_settings;


// box: VD_BOX for the run, "" for none.
test::RunResult run_redirected(const std::vector<std::string>& arguments, const std::string& cwd,
                               const char* locale, const char* box = "") {
    ScopedVariable lang("LANG", locale);
    ScopedVariable all("LC_ALL", locale);
    ScopedVariable shapes("VD_BOX", box);
    return test::run_vd(arguments, cwd, 20);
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
    // After n only the prompt's erasure, for the shell's prompt.
    EXPECT_EQ(vd.seen.substr(second), PROMPT + PROMPT_ERASED);

    // The same run redirected, where the prompt reads Enter and the listing
    // goes on: the terminal got exactly its bytes up to the second prompt
    // (with the box in ASCII, as a terminal in the C locale has it).
    const std::size_t listed = second + PROMPT.size();
    test::RunResult redirected = run_redirected({}, fixture.tree.root, "C", "ascii");
    ASSERT_EQ(redirected.status, 0) << redirected.err;
    ASSERT_GE(redirected.out.size(), listed);
    EXPECT_EQ(redirected.out.substr(0, listed), vd.seen.substr(0, listed));
    EXPECT_NE(redirected.out.find(" 60 files(s)", listed), std::string::npos);
}

// A run that already told of a failure ends with status 1 however it
// ends, "n" at a prompt included: a specification holding a '/' matches
// no name, so only the directories are listed, a screenful and more.
TEST(PtyPager, QuitOnNAfterAFailureEndsWithStatusOne) {
    test::TempTree tree;
    for (int i = 0; i < 40; ++i) tree.dir("d" + std::to_string(100 + i));
    VdOnTerminal vd;
    ASSERT_TRUE(vd.start({"no/such"}, tree.root, "C")) << std::strerror(errno);
    ASSERT_NE(vd.read_until(PROMPT, 0), std::string::npos) << "no prompt; seen:\n" << vd.seen;
    ASSERT_TRUE(vd.wait_single_key_mode());
    vd.type("n");
    const int status = vd.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << describe(status);
    EXPECT_NE(vd.seen.find("vd: 'no/such' is not a directory; as a file specification it matches no name"),
              std::string::npos)
        << vd.seen;
}

struct RedirectedPromptCase {
    const char* name;
    bool to_pipe;        // else to a file
    std::string answers; // one key for each prompt
    bool quits;          // the last answer is n
};

TEST(PtyPager, PromptIsShownOnTheTerminalWhileOutputGoesElsewhere) {
    const std::vector<RedirectedPromptCase> cases = {
        {"file, y then n", false, "yn", true},
        {"pipe, y then y", true, "yy", false},
    };
    PagingTree fixture;
    // Without a terminal the prompts answer themselves: the listing's bytes.
    const test::RunResult alone = run_redirected({}, fixture.tree.root, "C");
    ASSERT_EQ(alone.status, 0) << alone.err;
    for (const RedirectedPromptCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fd sink;       // what the run writes to
        Fd read_back;  // where the test reads it
        test::TempTree elsewhere;  // not in the tree listed
        const std::string file = elsewhere.path("out");
        if (c.to_pipe) {
            int ends[2];
            ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
            read_back.reset(ends[0]);
            sink.reset(ends[1]);
        } else {
            sink.reset(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            ASSERT_GE(sink.fd, 0) << std::strerror(errno);
        }
        VdOnTerminal vd;
        vd.output_fd = sink.fd;
        ASSERT_TRUE(vd.start({}, fixture.tree.root, "C")) << std::strerror(errno);
        sink.reset(-1);  // the run's alone now: the pipe ends with it

        // Each prompt on the screen while the run waits, and erased there
        // once answered; nothing else reaches the terminal.
        std::string expected_screen;
        for (char answer : c.answers) {
            ASSERT_NE(vd.read_until(expected_screen + PROMPT, 0), std::string::npos) << "no prompt; seen: " << vd.seen;
            ASSERT_TRUE(vd.wait_single_key_mode());
            EXPECT_TRUE(vd.quiet_for(QUIET_MS)) << "went on without a key";
            vd.type(std::string(1, answer));
            expected_screen += PROMPT + PROMPT_ERASED;
            ASSERT_NE(vd.read_until(expected_screen, 0), std::string::npos) << "not erased; seen: " << vd.seen;
        }
        const int status = vd.finish();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
        EXPECT_EQ(vd.settings_changes(), "");
        EXPECT_EQ(vd.seen, expected_screen);

        std::string written;
        if (c.to_pipe) {
            char buffer[4096];
            for (ssize_t n; (n = ::read(read_back.fd, buffer, sizeof buffer)) > 0;)
                written.append(buffer, static_cast<std::size_t>(n));
        } else {
            std::ifstream in(file, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            written = text.str();
        }
        // The listing's own bytes, its prompts included: up to the prompt
        // answered n, else all of them.
        if (c.quits) {
            const std::size_t first = alone.out.find(PROMPT);
            ASSERT_NE(first, std::string::npos);
            const std::size_t second = alone.out.find(PROMPT, first + 1);
            ASSERT_NE(second, std::string::npos);
            EXPECT_EQ(written, alone.out.substr(0, second + PROMPT.size()));
        } else {
            EXPECT_EQ(written, alone.out);
        }
    }
}

struct InterruptCase {
    const char* name;
    std::string key;    // typed at the prompt, or "" to send the signal
    int signal_number;
};

// The terminal's settings are given back, and the prompt is erased: the
// shell's prompt goes on its row.
TEST(PtyPager, InterruptAtPromptRestoresTerminal) {
    if (test::under_thread_sanitizer()) GTEST_SKIP() << "ThreadSanitizer may hold a signal's handler until after the prompt's key is read (1 run in 15 here)";
    const std::vector<InterruptCase> cases = {
        {"Ctrl-C", "\x03", SIGINT},
        {"Ctrl-backslash", "\x1c", SIGQUIT},
        {"SIGTERM", "", SIGTERM},
        {"SIGHUP", "", SIGHUP},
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
        if (c.key.empty()) {
            ASSERT_EQ(kill(vd.pid, c.signal_number), 0) << std::strerror(errno);
        } else {
            vd.type(c.key);
        }
        int status = vd.finish();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number) << describe(status);
        EXPECT_EQ(vd.settings_changes(), "");
        EXPECT_EQ(vd.seen.substr(prompt), PROMPT + PROMPT_ERASED);
    }
}

// Starts vd on the tree and waits for its first prompt in single-key mode.
void start_at_prompt(VdOnTerminal& vd, const PagingTree& fixture, std::size_t* first) {
    ASSERT_TRUE(vd.start({}, fixture.tree.root, "C")) << std::strerror(errno);
    *first = vd.read_until(PROMPT, 0);
    ASSERT_NE(*first, std::string::npos) << "no prompt; seen:\n" << vd.seen;
    ASSERT_TRUE(vd.wait_single_key_mode());
}

// Stopped by a signal it cannot catch (kill -STOP, a debugger) while the
// shell put line mode back: once continued, the prompt is written again
// and reads one key in single-key mode.
TEST(PtyPager, StoppedAndContinuedPromptTakesOneKeyAgain) {
    if (test::under_thread_sanitizer()) GTEST_SKIP() << "ThreadSanitizer holds the continue's handler until the key is read";
    PagingTree fixture;
    VdOnTerminal vd;
    std::size_t first = 0;
    ASSERT_NO_FATAL_FAILURE(start_at_prompt(vd, fixture, &first));
    ASSERT_EQ(kill(vd.pid, SIGSTOP), 0) << std::strerror(errno);
    const int stopped = vd.wait_stopped();
    ASSERT_TRUE(stopped != -1 && WSTOPSIG(stopped) == SIGSTOP) << describe(stopped);

    // What a shell does when its job stops: its own settings back.
    ASSERT_EQ(vd.before.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
    ASSERT_EQ(tcsetattr(vd.slave.fd, TCSANOW, &vd.before), 0) << std::strerror(errno);
    ASSERT_EQ(kill(vd.pid, SIGCONT), 0) << std::strerror(errno);

    const std::size_t after_first = first + PROMPT.size();
    const std::size_t again = vd.read_until(PROMPT, after_first);
    ASSERT_NE(again, std::string::npos) << "no prompt after the continue; seen after the first:\n"
                                        << vd.seen.substr(after_first);
    ASSERT_TRUE(vd.wait_single_key_mode());
    vd.type("n");  // no Enter
    int status = vd.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
    // The prompt once more, erased after n, and nothing else: no echo of
    // the key.
    EXPECT_EQ(vd.seen.substr(after_first), PROMPT + PROMPT_ERASED);
    EXPECT_EQ(vd.settings_changes(), "");
}

// vd here leads its own session, as under setsid or as a terminal's only
// program: no shell could continue it, so the kernel drops the stop of
// Ctrl-Z, and the prompt must go on reading in single-key mode.
TEST(PtyPager, CtrlZWithoutJobControlKeepsReadingKeys) {
    PagingTree fixture;
    VdOnTerminal vd;
    std::size_t first = 0;
    ASSERT_NO_FATAL_FAILURE(start_at_prompt(vd, fixture, &first));
    vd.type("\x1a");
    EXPECT_TRUE(vd.quiet_for(QUIET_MS)) << "written after Ctrl-Z: " << vd.seen.substr(first);
    ASSERT_TRUE(vd.wait_single_key_mode()) << "line mode after Ctrl-Z";
    vd.type("n");
    int status = vd.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
    EXPECT_EQ(vd.seen.substr(first), PROMPT + PROMPT_ERASED);
    EXPECT_EQ(vd.settings_changes(), "");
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

// One box shape in each encoding.
struct Shape {
    char cp437;
    const char* utf8;
    char ascii;
};

const Shape g_shapes[] = {
    {'\xD5', "\u2552", '+'}, {'\xCD', "\u2550", '='}, {'\xB8', "\u2555", '+'},
    {'\xB3', "\u2502", '|'}, {'\xD4', "\u2558", '+'}, {'\xBE', "\u255B", '+'},
};

enum class Shapes { cp437, utf8, ascii };

// text, code page 437 box bytes and all, with the box in shapes instead.
std::string with_shapes(const std::string& text, Shapes shapes) {
    std::string out;
    for (char c : text) {
        const Shape* shape = nullptr;
        for (const Shape& candidate : g_shapes)
            if (candidate.cp437 == c) shape = &candidate;
        if (shape == nullptr || shapes == Shapes::cp437)
            out += c;
        else if (shapes == Shapes::utf8)
            out += shape->utf8;
        else
            out += shape->ascii;
    }
    return out;
}

// text without the line that starts with start's text after its line feed;
// text itself when there is none.
std::string without_line(const std::string& text, const std::string& start) {
    const std::size_t at = text.find(start);
    if (at == std::string::npos) return text;
    const std::size_t end = text.find('\n', at + 1);
    return text.substr(0, at) + (end == std::string::npos ? "" : text.substr(end));
}

struct ShapeCase {
    const char* locale;
    bool on_terminal;
    const char* box;  // VD_BOX, "" for none
    Shapes expected;
};

TEST(PtyBoxShapes, TerminalCharacterSetAndVdBoxChooseTheShapes) {
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (utf8 == nullptr) GTEST_SKIP() << "no C.UTF-8 locale on this machine";
    freelocale(utf8);

    test::TempTree tree;
    tree.file("one.txt", "1");
    tree.file("two.exe", "22", 0755);
    tree.file("caf\xc3\xa9 \xb3\xcd.txt", "3");  // é, then two CP437 box bytes
    tree.dir("three");
    // Redirected in the C locale: the reference bytes.
    test::RunResult reference = run_redirected({"-p"}, tree.root, "C");
    ASSERT_EQ(reference.status, 0) << reference.err;
    for (const Shape& shape : g_shapes) ASSERT_NE(reference.out.find(shape.cp437), std::string::npos);
    // The name's line aside, which a terminal fills by columns.
    const std::string name = "caf\xc3\xa9 \xb3\xcd.txt";
    const std::string reference_rest = without_line(reference.out, "\n" + name);
    ASSERT_NE(reference_rest, reference.out);

    const std::vector<ShapeCase> cases = {
        {"C.UTF-8", true, "", Shapes::utf8},
        {"C", true, "", Shapes::ascii},
        {"POSIX", true, "", Shapes::ascii},
        {"C.UTF-8", false, "", Shapes::cp437},
        {"C", false, "", Shapes::cp437},
        {"C", false, "utf8", Shapes::utf8},
        {"C.UTF-8", false, "UTF-8", Shapes::utf8},
        {"C", false, "ascii", Shapes::ascii},
        {"C", true, "utf8", Shapes::utf8},
        {"C.UTF-8", true, "cp437", Shapes::cp437},
        {"C", false, "bogus", Shapes::cp437},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + (c.on_terminal ? " on a terminal" : " redirected") + ", VD_BOX=" + c.box);
        std::string output;
        if (c.on_terminal) {
            VdOnTerminal vd;
            std::vector<std::string> environment;
            if (c.box[0] != '\0') environment.push_back(std::string("VD_BOX=") + c.box);
            ASSERT_TRUE(vd.start({"-p"}, tree.root, c.locale, environment)) << std::strerror(errno);
            int status = vd.finish();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
            EXPECT_EQ(vd.settings_changes(), "");
            output = vd.seen;
        } else {
            test::RunResult redirected = run_redirected({"-p"}, tree.root, c.locale, c.box);
            EXPECT_EQ(redirected.status, 0) << redirected.err;
            // Only a value that names no encoding is reported.
            EXPECT_EQ(redirected.err.empty(), std::string(c.box) != "bogus") << redirected.err;
            output = redirected.out;
        }
        // The name as a terminal shows it (masked there), else its bytes.
        const bool utf8 = std::string(c.locale) == "C.UTF-8";
        const std::string shown_name = !c.on_terminal ? name : utf8 ? "caf\xc3\xa9 ??.txt" : "caf?? ??.txt";
        const std::string rest = without_line(output, "\n" + shown_name + " ");
        EXPECT_NE(rest, output) << "the name is changed:\n" << output;
        // Apart from the name, the very bytes of the redirected run, with
        // the shapes of the encoding expected.
        EXPECT_EQ(rest, with_shapes(reference_rest, c.expected));
    }
}

bool have_utf8_locale() {
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (utf8 == nullptr) return false;
    freelocale(utf8);
    return true;
}

// Screen columns of a line on a UTF-8 terminal, after the C library's own
// decoder and wcwidth; -1 when it is not UTF-8 or holds a control character.
int display_width(const std::string& line) {
    const std::string text = without_escapes(line);
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (utf8 == nullptr) return -1;
    locale_t previous = uselocale(utf8);
    int width = 0;
    std::mbstate_t state{};
    for (std::size_t i = 0; i < text.size();) {
        wchar_t character;
        const std::size_t n = std::mbrtowc(&character, text.data() + i, text.size() - i, &state);
        if (n == 0 || n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
            width = -1;
            break;
        }
        const int columns = wcwidth(character);
        if (columns < 0) {
            width = -1;
            break;
        }
        width += columns;
        i += n;
    }
    uselocale(previous);
    freelocale(utf8);
    return width;
}

// Index of the line whose text, escape sequences taken out, begins with
// the shown name and a blank; -1 when there is none.
int line_of(const std::vector<std::string>& lines, const std::string& shown) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (without_escapes(lines[i]).rfind(shown + " ", 0) == 0) return static_cast<int>(i);
    return -1;
}

std::string run_on_terminal(const std::vector<std::string>& arguments, const std::string& cwd,
                            const std::string& locale, const std::vector<std::string>& environment = {}) {
    VdOnTerminal vd;
    if (!vd.start(arguments, cwd, locale, environment)) {
        ADD_FAILURE() << "cannot start on a terminal: " << std::strerror(errno);
        return "";
    }
    int status = vd.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
    EXPECT_EQ(vd.settings_changes(), "");
    return vd.seen;
}

TEST(PtyNames, EveryEntryLineKeepsItsColumnsOnAUtf8Terminal) {
    if (!have_utf8_locale()) GTEST_SKIP() << "no C.UTF-8 locale on this machine";
    test::TempTree tree;
    test::make_names_tree(tree);
    const std::string shown = run_on_terminal({"-p", "names"}, tree.root, "C.UTF-8");
    const std::vector<std::string> lines = lines_of(shown);
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_GE(display_width(lines[i]), 0) << "not UTF-8 or a control character in line " << i << ": " << lines[i];

    // Every item is dated 2024, a three-digit year: full lines of 75 columns.
    const int line_width = 75;
    std::vector<test::NamedItem> items = test::named_files();
    items.push_back({test::wide_directory_name(), test::wide_directory_name(), 72});
    for (const test::NamedItem& item : items) {
        SCOPED_TRACE(item.on_utf8);
        const int at = line_of(lines, item.on_utf8);
        ASSERT_GE(at, 0) << shown;
        const std::string line = without_escapes(lines[at]);
        if (item.columns <= 25) {
            // The name padded to 25 columns, then the numbers.
            EXPECT_EQ(line.rfind(item.on_utf8 + std::string(25 - item.columns, ' ') + "   ", 0), 0u) << line;
            EXPECT_EQ(display_width(line), line_width) << line;
        } else {
            EXPECT_EQ(line, item.on_utf8 + std::string(79 - item.columns, ' '));
            EXPECT_EQ(display_width(line), 79);
            ASSERT_LT(static_cast<std::size_t>(at) + 1, lines.size());
            const std::string numbers = without_escapes(lines[at + 1]);
            EXPECT_EQ(numbers.rfind(std::string(28, ' '), 0), 0u) << numbers;
            EXPECT_EQ(display_width(numbers), line_width) << numbers;
        }
    }
    EXPECT_NE(shown.find(" 13 files(s) "), std::string::npos);
}

TEST(PtyNames, WideHeaderPathBreaksBetweenCharacters) {
    if (!have_utf8_locale()) GTEST_SKIP() << "no C.UTF-8 locale on this machine";
    test::TempTree tree;
    test::make_names_tree(tree);
    const std::string shown = run_on_terminal({"-p", "-r", "names"}, tree.root, "C.UTF-8");
    // names\ and 34 of the 36 wide characters make 74 columns; the next
    // would pass 75, so the line ends there, filled to 79 columns.
    const std::string wide = test::wide_directory_name();
    const std::string first = "\x1b[32m[ names\\" + wide.substr(0, 34 * 3) + " " + "  \x1b[0m\n";
    const std::string second = "\x1b[32m  " + wide.substr(34 * 3) + " ]\x1b[0m\n";
    const std::size_t at = shown.find(first);
    ASSERT_NE(at, std::string::npos) << shown;
    EXPECT_EQ(shown.compare(at + first.size(), second.size(), second), 0) << shown.substr(at);
    EXPECT_EQ(display_width(first.substr(0, first.size() - 1)), 79);
}

struct ControlNameCase {
    const char* locale;
    std::vector<std::string> shown;  // names as the terminal gets them
    std::string long_form;           // a name of 26 there, bytes or columns
};

TEST(PtyNames, C1ControlsOfNamesShowAsQuestionMarks) {
    // 25 columns in UTF-8, 26 bytes and so 26 columns elsewhere.
    std::vector<ControlNameCase> cases = {
        {"C", {"csi?31m.txt", "csi??32m.txt", "bad??.txt", "cut??.txt"}, "??abcdefghijklmnopqrstuvwx"},
    };
    if (have_utf8_locale())
        cases.push_back({"C.UTF-8", {"csi?31m.txt", "csi?32m.txt", "bad??.txt", "cut??.txt"}, "éabcdefghijklmnopqrstuvwxy"});
    test::TempTree tree;
    test::make_names_tree(tree);
    for (const ControlNameCase& c : cases) {
        SCOPED_TRACE(c.locale);
        const std::string shown = run_on_terminal({"-p", "names"}, tree.root, c.locale);
        const std::vector<std::string> lines = lines_of(shown);
        if (std::string(c.locale) == "C") {
            EXPECT_EQ(shown.find('\x9b'), std::string::npos);
        } else {
            // 0x9B is a continuation byte of UTF-8 box shapes, so ask the
            // C library: no invalid sequence, no U+0080 to U+009F.
            for (const std::string& line : lines) EXPECT_GE(display_width(line), 0) << line;
        }
        for (const std::string& name : c.shown) EXPECT_GE(line_of(lines, name), 0) << name << "\n" << shown;
        const int at = line_of(lines, c.long_form);
        ASSERT_GE(at, 0);
        // 26 bytes here, 26 columns there: the long form, filled to 79 columns.
        EXPECT_EQ(lines[at], c.long_form + std::string(79 - 26, ' '));
    }
    // Through a pipe the bytes stay.
    test::RunResult redirected = run_redirected({"-p", "names"}, tree.root, "C.UTF-8");
    ASSERT_EQ(redirected.status, 0);
    EXPECT_NE(redirected.out.find("csi\x9b" "31m.txt "), std::string::npos);
    EXPECT_NE(redirected.out.find("csi\xc2\x9b" "32m.txt "), std::string::npos);
}

struct HighByteCase {
    const char* where;
    const char* locale;
    bool on_terminal;
    std::string cafe;  // how café.txt is sent
    std::size_t cafe_columns;
    std::string bad;   // and bad\xff\xfe.txt, 9 columns everywhere
};

// A terminal whose locale is not UTF-8 gets a '?' for each byte above 127,
// as ls sends it: a name takes a column a byte there, and its field lines
// up. A UTF-8 terminal and a pipe are sent what they were.
TEST(PtyNames, HighBytesOfNamesShowAsQuestionMarksOnAnEightBitTerminal) {
    std::vector<HighByteCase> cases = {
        {"C terminal", "C", true, "caf??.txt", 9, "bad??.txt"},
        {"POSIX terminal", "POSIX", true, "caf??.txt", 9, "bad??.txt"},
        {"pipe", "C", false, "caf\xc3\xa9.txt", 9, "bad\xff\xfe.txt"},
    };
    if (have_utf8_locale()) {
        cases.push_back({"UTF-8 terminal", "C.UTF-8", true, "caf\xc3\xa9.txt", 8, "bad??.txt"});
        cases.push_back({"UTF-8 pipe", "C.UTF-8", false, "caf\xc3\xa9.txt", 9, "bad\xff\xfe.txt"});
    }
    test::TempTree tree;
    test::make_names_tree(tree);
    for (const HighByteCase& c : cases) {
        SCOPED_TRACE(c.where);
        std::string shown;
        if (c.on_terminal) {
            shown = run_on_terminal({"-p", "names"}, tree.root, c.locale);
        } else {
            const test::RunResult redirected = run_redirected({"-p", "names"}, tree.root, c.locale);
            ASSERT_EQ(redirected.status, 0) << redirected.err;
            shown = redirected.out;
        }
        const bool eight_bit = c.on_terminal && std::string(c.locale) != "C.UTF-8";
        if (eight_bit) {
            // Every name of the tree: accents, wide characters, C1 bytes.
            const auto high = std::find_if(shown.begin(), shown.end(), [](char b) { return (b & 0x80) != 0; });
            EXPECT_EQ(high, shown.end()) << "a byte above 127 at " << (high - shown.begin()) << ":\n" << shown;
        }
        const std::vector<std::string> lines = lines_of(shown);
        // Each name filled to its field of 25 columns.
        for (const auto& [name, columns] : {std::pair(c.cafe, c.cafe_columns), std::pair(c.bad, std::size_t{9})}) {
            const int at = line_of(lines, name);
            ASSERT_GE(at, 0) << name << "\n" << shown;
            const std::string line = without_escapes(lines[at]);
            EXPECT_EQ(line.rfind(name + std::string(25 - columns, ' ') + "   ", 0), 0u) << line;
        }
    }
}

TEST(PtyPager, CharacterOfSeveralBytesAnswersOnePrompt) {
    std::vector<std::string> locales = {"C"};
    if (have_utf8_locale()) locales.push_back("C.UTF-8");
    PagingTree fixture;
    for (const std::string& locale : locales) {
        SCOPED_TRACE(locale);
        VdOnTerminal vd;
        ASSERT_TRUE(vd.start({}, fixture.tree.root, locale)) << std::strerror(errno);
        std::size_t first = vd.read_until(PROMPT, 0);
        ASSERT_NE(first, std::string::npos) << "no first prompt; seen:\n" << vd.seen;
        ASSERT_TRUE(vd.wait_single_key_mode());
        vd.type("\xc3\xa9");  // é

        // The listing goes on to the second prompt and waits there.
        std::size_t second = vd.read_until(PROMPT, first + PROMPT.size());
        ASSERT_NE(second, std::string::npos) << "no second prompt; seen:\n" << vd.seen;
        ASSERT_TRUE(vd.wait_single_key_mode());
        EXPECT_TRUE(vd.quiet_for(QUIET_MS)) << "the second prompt did not wait for a key";
        vd.type("n");
        int status = vd.finish();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
        EXPECT_EQ(vd.settings_changes(), "");
        EXPECT_EQ(vd.seen.substr(second), PROMPT + PROMPT_ERASED);
    }
}

TEST(PtyNoColor, NoEscapeSequenceReachesTheTerminal) {
    test::TempTree tree;
    test::make_names_tree(tree);
    const std::string coloured = run_on_terminal({"-p", "names"}, tree.root, "C");
    ASSERT_NE(coloured.find('\x1b'), std::string::npos);
    for (const char* variable : {"NO_COLOR=1", "TERM=dumb"}) {
        SCOPED_TRACE(variable);
        const std::string plain = run_on_terminal({"-p", "names"}, tree.root, "C", {variable});
        EXPECT_EQ(plain.find('\x1b'), std::string::npos);
        EXPECT_EQ(plain, without_escapes(coloured));
    }
    EXPECT_EQ(run_on_terminal({"-p", "names"}, tree.root, "C", {"NO_COLOR="}), coloured);
}

// The help screen's last line has no line feed, which a file or a pipe
// keeps; a terminal gets one after it, so that the shell's prompt starts a
// row of its own.
TEST(PtyEnd, HelpScreenEndsItsLastRowOnATerminal) {
    test::TempTree tree;
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"-?"}, {"--help"}}) {
        SCOPED_TRACE(arguments[0]);
        const test::RunResult redirected = run_redirected(arguments, tree.root, "C", "ascii");
        ASSERT_EQ(redirected.status, 0) << redirected.err;
        ASSERT_TRUE(redirected.out.ends_with("with no pause")) << redirected.out;
        EXPECT_EQ(run_on_terminal(arguments, tree.root, "C"), redirected.out + "\n");
    }
}

// Ended by a signal while the listing is being written, the run leaves the
// row it was cut on: a line feed follows, then the colour's reset.
TEST(PtyEnd, SignalWhileListingEndsTheRowItCut) {
    if (test::under_thread_sanitizer()) GTEST_SKIP() << "ThreadSanitizer may hold a signal's handler until the write it interrupts is done";
    // Long names: two rows an entry, and more than a terminal's queue holds,
    // so that the run is still writing when the signal comes.
    test::TempTree tree;
    for (int i = 0; i < 2000; ++i) tree.file(std::string(200, 'n') + std::to_string(i));
    VdOnTerminal vd;
    ASSERT_TRUE(vd.start({"-p"}, tree.root, "C")) << std::strerror(errno);
    const long deadline = now_ms() + WAIT_MS;
    while (vd.seen.size() < 20000 && now_ms() < deadline) vd.read_some(50);
    ASSERT_GE(vd.seen.size(), 20000u) << "the listing did not come";
    ASSERT_EQ(kill(vd.pid, SIGTERM), 0) << std::strerror(errno);
    const int status = vd.finish();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << describe(status);
    EXPECT_EQ(vd.settings_changes(), "");
    EXPECT_EQ(count_of(vd.seen, " files(s)"), 0u) << "the run ended before the signal";
    ASSERT_TRUE(vd.seen.ends_with("\n\x1b[0m")) << vd.seen.substr(vd.seen.size() - std::min<std::size_t>(vd.seen.size(), 300));
}

}  // namespace
