// Paging by the terminal's height: every line of a listing is on the
// screen at some prompt, at any size and after a resize; the terminal's
// colours are normal however the run ends; and each prompt waits for its
// key however few descriptors the run may open.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/ioctl.h>

#include "terminal_session.h"
#include "test_support.h"

namespace {

using test::count_of;
using test::describe;
using test::PROMPT;
using test::PROMPT_ERASED;
using test::QUIET_MS;
using test::ScopedVariable;
using test::VdOnTerminal;
using test::lines_of;
using test::without_escapes;

// A terminal as a user sees it, fed the bytes the program wrote: a grid
// that scrolls, wraps a character that finds the row full onto the next
// one, and shows a line feed as carriage return and line feed, as a
// terminal's output settings normally make it.
struct Screen {
    std::size_t rows;
    std::size_t columns;
    std::vector<std::string> grid;
    std::size_t row = 0;
    std::size_t column = 0;
    bool wrap_pending = false;

    Screen(std::size_t r, std::size_t c) : rows(r), columns(c), grid(r, std::string(c, ' ')) {}

    void line_feed() {
        if (row + 1 < rows) {
            ++row;
            return;
        }
        grid.erase(grid.begin());
        grid.push_back(std::string(columns, ' '));
    }

    void feed(const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size(); ++at) {
            const unsigned char byte = static_cast<unsigned char>(bytes[at]);
            if (byte == 0x1B && at + 1 < bytes.size() && bytes[at + 1] == '[') {
                at += 2;
                while (at < bytes.size() && !(bytes[at] >= 0x40 && bytes[at] <= 0x7E)) ++at;
                continue;
            }
            if (byte == '\r') {
                column = 0;
                wrap_pending = false;
            } else if (byte == '\n') {
                column = 0;
                wrap_pending = false;
                line_feed();
            } else if (byte >= 0x20 && byte != 0x7F) {
                if (wrap_pending) {
                    column = 0;
                    wrap_pending = false;
                    line_feed();
                }
                grid[row][column] = static_cast<char>(byte);
                if (column + 1 < columns) {
                    ++column;
                } else {
                    wrap_pending = true;
                }
            }
        }
    }
};

// The rows a line of text takes at columns a row, one column a byte.
std::vector<std::string> rows_of(const std::string& line, std::size_t columns) {
    std::vector<std::string> rows;
    for (std::size_t at = 0; at < line.size(); at += columns) rows.push_back(line.substr(at, columns));
    if (rows.empty()) rows.push_back("");
    return rows;
}

std::string without_trailing_blanks(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Whether the line's rows stand one under the other somewhere on a screen.
// A row may go on past the line: the start of a page overwrites the
// prompt, and a shorter line leaves the prompt's end in view.
bool shows_line(const std::vector<std::string>& screen, const std::vector<std::string>& line_rows) {
    for (std::size_t top = 0; top + line_rows.size() <= screen.size(); ++top) {
        bool all = true;
        for (std::size_t k = 0; k < line_rows.size() && all; ++k) {
            all = screen[top + k].rfind(without_trailing_blanks(line_rows[k]), 0) == 0;
        }
        if (all) return true;
    }
    return false;
}


std::string numbered(const char* stem, int number) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%02d", stem, number);
    return name;
}

// Seventy short names, three long program names (each an entry of two
// lines, the first in bold) and a subdirectory of twelve more: pages at
// every size, and lines that wrap on a narrow terminal.
struct PageTree {
    test::TempTree tree;
    PageTree() {
        for (int i = 0; i < 70; ++i) tree.file(numbered("file", i), std::string(static_cast<std::size_t>(i), 'x'));
        for (int i = 0; i < 3; ++i) tree.file(numbered("a_rather_long_program_name_number_", i) + ".exe");
        tree.dir("sub");
        for (int i = 0; i < 12; ++i) tree.file("sub/" + numbered("inner", i));
    }
};

// The box in ASCII, as a terminal in the C locale has it.
test::RunResult run_redirected(const std::vector<std::string>& arguments, const std::string& cwd) {
    ScopedVariable lang("LANG", "C");
    ScopedVariable all("LC_ALL", "C");
    ScopedVariable box("VD_BOX", "ascii");
    return test::run_vd(arguments, cwd, 20);
}

struct SizeCase {
    unsigned short rows;
    unsigned short columns;
    bool line_waits;  // some line finds too few rows left and starts the next page
};

// Runs vd -r on the tree at the terminal size, answering every prompt with
// "y": the screens at each prompt and at the end, and the bytes between
// the prompts.
struct PagedRun {
    std::vector<std::vector<std::string>> screens;
    std::vector<std::string> pages;
    int status = -1;
};

void run_paged(const PageTree& fixture, SizeCase size, std::size_t line_count, PagedRun* run) {
    VdOnTerminal vd;
    vd.rows = size.rows;
    vd.columns = size.columns;
    ASSERT_TRUE(vd.start({"-r"}, fixture.tree.root, "C")) << std::strerror(errno);
    Screen screen(size.rows, size.columns);
    std::size_t from = 0;
    // Up to the next prompt, or the end once every line has come.
    auto next_prompt = [&]() -> std::size_t {
        const long deadline = test::now_ms() + test::WAIT_MS;
        for (;;) {
            const std::size_t prompt = vd.seen.find(PROMPT, from);
            if (prompt != std::string::npos) return prompt;
            if (count_of(vd.seen, "\n") >= line_count || test::now_ms() > deadline) return std::string::npos;
            vd.read_some(50);
        }
    };
    for (int prompts = 0; prompts < 200; ++prompts) {
        const std::size_t prompt = next_prompt();
        if (prompt == std::string::npos) break;
        screen.feed(vd.seen.substr(from, prompt + PROMPT.size() - from));
        run->screens.push_back(screen.grid);
        run->pages.push_back(vd.seen.substr(from, prompt - from));
        from = prompt + PROMPT.size();
        // Typed earlier, the key would be echoed onto the screen.
        ASSERT_TRUE(vd.wait_single_key_mode());
        vd.type("y");
    }
    run->status = vd.finish();
    screen.feed(vd.seen.substr(from));
    run->screens.push_back(screen.grid);
    run->pages.push_back(vd.seen.substr(from));
}

// Rows that the lines of a page take at the terminal's width, and in
// *first_rows those of its first lines, which no prompt can part: the
// first page's banner and header, or any other page's first line.
std::size_t page_rows(const std::string& page, std::size_t columns, bool first_page, std::size_t* first_rows) {
    std::size_t rows = 0;
    const std::size_t together = first_page ? 6 : 1;
    const std::vector<std::string> lines = lines_of(without_escapes(page));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        rows += rows_of(lines[i], columns).size();
        if (i + 1 == together) *first_rows = rows;
    }
    return rows;
}

TEST(PtyPageBySize, EveryLineIsOnScreenAtSomePromptAndPagesAreFull) {
    const std::vector<SizeCase> cases = {{24, 80, false}, {10, 30, true}, {40, 120, false}};
    PageTree fixture;
    const test::RunResult listing = run_redirected({"-p", "-r"}, fixture.tree.root);
    ASSERT_EQ(listing.status, 0) << listing.err;
    // The banner aside: its rows alone are more than a small screen holds.
    std::vector<std::string> lines = lines_of(without_escapes(listing.out));
    const std::size_t line_count = lines.size();
    ASSERT_GT(lines.size(), 5u + 90u);
    lines.erase(lines.begin(), lines.begin() + 5);

    for (const SizeCase& size : cases) {
        SCOPED_TRACE(std::to_string(size.columns) + "x" + std::to_string(size.rows));
        PagedRun run;
        ASSERT_NO_FATAL_FAILURE(run_paged(fixture, size, line_count, &run));
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << describe(run.status);
        ASSERT_GE(run.pages.size(), 3u) << "too few prompts to show paging";

        for (const std::string& line : lines) {
            const std::vector<std::string> line_rows = rows_of(line, size.columns);
            const bool shown = std::any_of(run.screens.begin(), run.screens.end(),
                                           [&](const auto& screen) { return shows_line(screen, line_rows); });
            EXPECT_TRUE(shown) << "never on the screen whole: \"" << line << "\"";
        }

        // A page fills the rows above the prompt as far as the next line
        // lets it: only a line that would not fit waits for the next page.
        const std::size_t page = size.rows - (12 + size.columns) / size.columns;
        std::size_t short_pages = 0;
        for (std::size_t k = 0; k + 1 < run.pages.size(); ++k) {
            std::size_t first = 0, next_first = 0;
            const std::size_t rows = page_rows(run.pages[k], size.columns, k == 0, &first);
            page_rows(run.pages[k + 1], size.columns, false, &next_first);
            EXPECT_TRUE(rows <= page || rows == first) << "page " << k << " takes " << rows << " rows of " << page;
            EXPECT_GT(rows + next_first, page) << "page " << k << " stops at " << rows << " rows of " << page;
            if (rows < page) ++short_pages;
        }
        EXPECT_EQ(short_pages > 0, size.line_waits) << short_pages << " pages end before their last row";
    }
}

// Lines of the first two pages of vd on the tree, after at_first_prompt
// ran at the first prompt; the run is ended with "n" at the second.
void first_two_pages(VdOnTerminal& vd, const PageTree& fixture, void (*at_first_prompt)(VdOnTerminal&),
                     std::size_t* first_lines, std::size_t* second_lines) {
    ASSERT_TRUE(vd.start({}, fixture.tree.root, "C")) << std::strerror(errno);
    const std::size_t first = vd.read_until(PROMPT, 0);
    ASSERT_NE(first, std::string::npos) << vd.seen;
    ASSERT_TRUE(vd.wait_single_key_mode());
    at_first_prompt(vd);
    vd.type("y");
    const std::size_t second = vd.read_until(PROMPT, first + PROMPT.size());
    ASSERT_NE(second, std::string::npos) << vd.seen.substr(first);
    ASSERT_TRUE(vd.wait_single_key_mode());
    vd.type("n");
    const int status = vd.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
    *first_lines = lines_of(vd.seen.substr(0, first)).size();
    *second_lines = lines_of(vd.seen.substr(first + PROMPT.size(), second - first - PROMPT.size())).size();
}

TEST(PtyPageBySize, ResizeAtAPromptSizesTheNextPage) {
    if (test::under_thread_sanitizer()) GTEST_SKIP() << "ThreadSanitizer may hold a signal's handler until after the prompt's key is read (1 run in 15 here)";
    PageTree fixture;
    VdOnTerminal vd;
    vd.rows = 24;
    std::size_t first = 0, second = 0;
    ASSERT_NO_FATAL_FAILURE(first_two_pages(vd, fixture, [](VdOnTerminal& at) {
        winsize smaller{};
        smaller.ws_row = 12;
        smaller.ws_col = 80;
        ASSERT_EQ(ioctl(at.master.fd, TIOCSWINSZ, &smaller), 0) << std::strerror(errno);
    }, &first, &second));
    EXPECT_EQ(first, 23u);
    EXPECT_EQ(second, 11u);
}

// A terminal that does not tell its size, as a new pseudo-terminal does
// not: pages of 24 lines, the first holding the banner and 19 more.
TEST(PtyPageBySize, UnknownSizeKeepsPagesOf24Lines) {
    PageTree fixture;
    VdOnTerminal vd;
    vd.rows = 0;
    vd.columns = 0;
    std::size_t first = 0, second = 0;
    ASSERT_NO_FATAL_FAILURE(first_two_pages(vd, fixture, [](VdOnTerminal&) {}, &first, &second));
    EXPECT_EQ(first, 24u);
    EXPECT_EQ(second, 24u);
}

// The last escape sequence of text, or "" when it has none.
std::string last_escape(const std::string& text) {
    const std::size_t at = text.rfind('\x1b');
    if (at == std::string::npos) return "";
    const std::size_t end = text.find('m', at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

struct EndCase {
    const char* name;
    std::string key;    // typed at the prompt, or
    int signal_number;  // sent to the run; 0 for neither
    bool by_signal;     // the run ends by that signal, not with status 0
};

// The prompt falls between the two lines of a bold program entry, and
// however the run ends there, the terminal's colours are normal after it
// and its cursor at the start of a clean row.
TEST(PtyColours, NormalAfterTheRunEndsInsideAColouredEntry) {
    if (test::under_thread_sanitizer()) GTEST_SKIP() << "ThreadSanitizer may hold a signal's handler until after the prompt's key is read (1 run in 15 here)";
    const std::vector<EndCase> cases = {
        {"n", "n", 0, false},
        {"Ctrl-C", "\x03", SIGINT, true},
        {"SIGTERM", "", SIGTERM, true},
    };
    // At 80x24: banner, header and sixteen entries, then the program's
    // name line makes the page's 23rd row.
    test::TempTree tree;
    for (int i = 1; i <= 16; ++i) tree.file(numbered("a", i));
    tree.file("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.exe");
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        VdOnTerminal vd;
        vd.rows = 24;
        ASSERT_TRUE(vd.start({}, tree.root, "C")) << std::strerror(errno);
        const std::size_t prompt = vd.read_until(PROMPT, 0);
        ASSERT_NE(prompt, std::string::npos) << vd.seen;
        ASSERT_TRUE(vd.wait_single_key_mode());
        ASSERT_EQ(last_escape(vd.seen.substr(0, prompt)), "\x1b[1m") << "the prompt is not inside the bold entry";
        if (c.key.empty()) {
            ASSERT_EQ(kill(vd.pid, c.signal_number), 0);
        } else {
            vd.type(c.key);
        }
        const int status = vd.finish();
        if (c.by_signal) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number) << describe(status);
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
        }
        // The prompt as it was, erased for the shell's prompt, then the
        // reset and nothing else.
        EXPECT_EQ(vd.seen.substr(prompt), PROMPT + PROMPT_ERASED + "\x1b[0m");
        EXPECT_EQ(vd.settings_changes(), "");
    }
}

struct LimitCase {
    const char* name;
    bool readable_terminal;  // a standard descriptor reads the terminal
    long descriptor_limit;
};

// Deep enough that the walk holds every descriptor it may open at the
// later prompts; each prompt must still wait for its key.
TEST(PtyKeyboard, EveryPromptWaitsUnderALowDescriptorLimit) {
    // A sanitizer's runtime needs descriptors of its own to check memory.
    if (test::under_sanitizer()) GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
    const std::vector<LimitCase> cases = {
        {"terminal on the standard descriptors", true, 5},
        {"terminal opened for the keys", false, 6},
    };
    test::TempTree tree;
    std::string path;
    for (int depth = 0; depth < 12; ++depth) {
        path += (depth == 0 ? "" : "/") + numbered("d", depth);
        tree.dir(path);
        for (int i = 0; i < 30; ++i) tree.file(path + "/" + numbered("f", i));
    }
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        VdOnTerminal vd;
        vd.no_readable_terminal = !c.readable_terminal;
        vd.descriptor_limit = c.descriptor_limit;
        ASSERT_TRUE(vd.start({"-r"}, tree.root, "C")) << std::strerror(errno);
        std::size_t from = 0;
        for (int prompt = 0; prompt < 8; ++prompt) {
            SCOPED_TRACE("prompt " + std::to_string(prompt + 1));
            const std::size_t at = vd.read_until(PROMPT, from);
            ASSERT_NE(at, std::string::npos) << vd.seen.substr(from);
            from = at + PROMPT.size();
            ASSERT_TRUE(vd.quiet_for(QUIET_MS)) << "answered itself: " << vd.seen.substr(from, 200);
            ASSERT_TRUE(vd.wait_single_key_mode());
            vd.type("y");
        }
        vd.type("n");
        const int status = vd.finish();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
        EXPECT_EQ(count_of(vd.seen, "Too many open files"), 0u);
    }
}

// With no standard descriptor that reads the terminal and /dev/tty not to
// be opened, every prompt would answer itself: the run lists nothing,
// leaves the terminal as it was and says why.
TEST(PtyKeyboard, ATerminalThatCannotBeOpenedEndsTheRunBeforeAnything) {
    test::TempTree tree;
    tree.file("f");
    test::TempTree elsewhere;  // not in the tree listed
    test::Fd errors(::open(elsewhere.path("err").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_GE(errors.fd, 0) << std::strerror(errno);
    VdOnTerminal vd;
    vd.no_readable_terminal = true;
    vd.error_fd = errors.fd;
    vd.unopenable_tty = true;
    ASSERT_TRUE(vd.start({"-r"}, tree.root, "C")) << std::strerror(errno);
    const int status = vd.finish();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 98) GTEST_SKIP() << "no mount namespace of its own for the run";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << describe(status);
    EXPECT_EQ(test::read_file_from_start(errors.fd),
              "vd: cannot open the terminal: " + std::string(std::strerror(EACCES)) + "\n");
    EXPECT_EQ(vd.seen, "");
    EXPECT_EQ(vd.settings_changes(), "");
}

}  // namespace
