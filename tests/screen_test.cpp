// Output stream, entry line, header, summary, banner, help and pager.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/run_state.h"
#include "entries/file_entry.h"
#include "platform/host.h"
#include "screen/banner_help.h"
#include "screen/entry_line.h"
#include "screen/header_summary.h"
#include "screen/output_stream.h"
#include "screen/pager.h"
#include "test_support.h"

namespace {

using test::CapturedOutput;

// Keeps the globals the printers read at their start values.
struct ScreenTest : ::testing::Test {
    void SetUp() override {
        g_pause = 0;
        g_brief = 0;
        g_line_count = 0;
        out_configure(false, false);
    }
    void TearDown() override {
        g_pause = 1;
        g_brief = 0;
        g_line_count = 0;
        out_configure(false, false);
    }
};

FileEntry make_entry(const char* name, int32_t type_class, uint64_t size, uint32_t ea_size, int year, int month,
                     int day, int hour, int minute, int twosecs, uint32_t attributes) {
    FileEntry entry{};
    entry.name = const_cast<char*>(name);
    entry.type_class = type_class;
    entry.size = size;
    entry.ea_size = ea_size;
    entry.year = year;
    entry.month = month;
    entry.day = day;
    entry.hour = hour;
    entry.minute = minute;
    entry.twosecs = twosecs;
    entry.attributes = attributes;
    return entry;
}

std::string printed(const FileEntry& entry, bool show_directories = true) {
    CapturedOutput output;
    print_entry(&entry, show_directories);
    return output.str();
}

const std::string report_line = "REPORT.TXT                      12345        0    5 Mar 95  14:07.18  ...a";

TEST_F(ScreenTest, WorkedReportLineAndItsBriefForm) {
    FileEntry report = make_entry("REPORT.TXT", TYPE_TEXT, 12345, 0, 95, 3, 5, 14, 7, 18, FILE_ARCHIVED);
    EXPECT_EQ(report_line.size(), 74u);
    EXPECT_EQ(printed(report), report_line + "\n");
    g_brief = 1;
    EXPECT_EQ(printed(report), report_line.substr(0, 49) + "\n");
}

TEST_F(ScreenTest, ProgramsBoldDirectoriesCyan) {
    FileEntry setup = make_entry("SETUP.EXE", TYPE_PROGRAM, 12345, 0, 95, 3, 5, 14, 7, 18, FILE_ARCHIVED);
    std::string plain = "SETUP.EXE                       12345        0    5 Mar 95  14:07.18  ...a";
    EXPECT_EQ(printed(setup), "\x1b[1m" + plain + "\x1b[0m\n");
    FileEntry dir = make_entry("src", TYPE_DIRECTORY, 4096, 0, 120, 12, 24, 9, 5, 0, FILE_DIRECTORY);
    EXPECT_EQ(printed(dir), "\x1b[36msrc                              4096        0   24 Dec 120   9:05.00  ....\x1b[0m\n");
    EXPECT_EQ(printed(dir, false), "");
}

TEST_F(ScreenTest, NameLengthsAroundTheField) {
    std::string name25(25, 'a');
    FileEntry e25 = make_entry(name25.c_str(), TYPE_OTHER, 1, 0, 100, 1, 1, 0, 0, 0, 0);
    EXPECT_EQ(printed(e25), name25 + "           1        0    1 Jan 100   0:00.00  ....\n");

    std::string name26(26, 'b');
    FileEntry e26 = make_entry(name26.c_str(), TYPE_OTHER, 4711, 120, 100, 1, 1, 0, 0, 0, 0x21);
    std::string second = "                                 4711      120    1 Jan 100   0:00.00  r..a";
    EXPECT_EQ(second.size(), 75u);
    EXPECT_EQ(printed(e26), name26 + std::string(79 - 26, ' ') + "\n" + second + "\n");

    std::string name80(80, 'c');
    FileEntry e80 = make_entry(name80.c_str(), TYPE_PROGRAM, 4711, 120, 100, 1, 1, 0, 0, 0, 0x21);
    EXPECT_EQ(printed(e80), "\x1b[1m" + name80 + "\n" + second + "\x1b[0m\n");
}

TEST_F(ScreenTest, LongNameCountsTwoPagedLines) {
    g_pause = 1;
    std::string name26(26, 'b');
    FileEntry e26 = make_entry(name26.c_str(), TYPE_OTHER, 1, 0, 100, 1, 1, 0, 0, 0, 0);
    printed(e26);
    EXPECT_EQ(g_line_count, 2);
    FileEntry dir = make_entry("d", TYPE_DIRECTORY, 1, 0, 100, 1, 1, 0, 0, 0, 0x10);
    printed(dir, false);
    EXPECT_EQ(g_line_count, 2);
}

TEST_F(ScreenTest, OddMonthsAndValues) {
    FileEntry month0 = make_entry("m0", TYPE_OTHER, 0, 0, 80, 0, 0, 31, 63, 31, 0x27);
    EXPECT_EQ(printed(month0), "m0                                  0        0    0  80  31:63.31  rhsa\n");
    for (int month : {13, 14, 15}) {
        FileEntry odd = make_entry("m13", TYPE_OTHER, 0, 0, 207, month, 1, 1, 1, 1, 0);
        EXPECT_EQ(printed(odd), "m13                                 0        0    1 ??? 207   1:01.01  ....\n");
    }
    FileEntry big = make_entry("big", TYPE_OTHER, 18446744073709551615ull, 4294967295u, 99, 12, 31, 23, 59, 29, 0);
    EXPECT_EQ(printed(big), "big                         18446744073709551615   4294967295   31 Dec 99  23:59.29  ....\n");
}

TEST_F(ScreenTest, ZeroPad) {
    char buffer[32];
    EXPECT_STREQ(zero_pad(buffer, 5, 2), "05");
    EXPECT_STREQ(zero_pad(buffer, 0, 2), "00");
    EXPECT_STREQ(zero_pad(buffer, 63, 2), "63");
    EXPECT_STREQ(zero_pad(buffer, 7, 4), "0007");
    EXPECT_STREQ(zero_pad(buffer, 123, 2), "123");
}

TEST_F(ScreenTest, StreamWidthsApplyToOneItem) {
    CapturedOutput output;
    out_width(6);
    out_signed(-5);
    out_text("|");
    out_width(9);
    out_text("twelve chars");
    out_text("|");
    out_left(true);
    out_width(4);
    out_char('x');
    out_left(false);
    out_width(3);
    out_unsigned(7);
    out_width(40);
    out_unsigned128(static_cast<unsigned __int128>(1) << 100);
    EXPECT_EQ(output.str(), "    -5|twelve chars|x     7" + std::string(9, ' ') + "1267650600228229401496703205376");
}

std::string header_for(const std::string& path) {
    RunState state;
    state.current_dir = path.c_str();
    CapturedOutput output;
    print_directory_header(state);
    return output.str();
}

TEST_F(ScreenTest, HeaderLines) {
    const std::string green = "\x1b[32m", reset = "\x1b[0m";
    std::string p74(74, 'x'), p75(75, 'y'), p76(76, 'z'), p150(150, 'w');
    EXPECT_EQ(header_for(p74), green + "[ " + p74 + " ]" + reset + "\n");
    EXPECT_EQ(header_for(p75), green + "[ " + p75 + "  " + reset + "\n" + green + "   ]" + reset + "\n");
    EXPECT_EQ(header_for(p76),
              green + "[ " + p76.substr(0, 75) + "  " + reset + "\n" + green + "  z ]" + reset + "\n");
    EXPECT_EQ(header_for(p150), green + "[ " + p150.substr(0, 75) + "  " + reset + "\n" + green + "  " +
                                    p150.substr(75, 75) + "  " + reset + "\n" + green + "   ]" + reset + "\n");
    EXPECT_EQ(header_for("C:\\"), green + "[ C:\\ ]" + reset + "\n");
}

std::string summary_for(uint64_t files, unsigned __int128 size, unsigned __int128 ea) {
    RunState state;
    state.file_count = files;
    state.total_size = size;
    state.total_ea = ea;
    CapturedOutput output;
    print_summary(state);
    return output.str();
}

TEST_F(ScreenTest, SummaryBox) {
    std::string top = "\x1b[0m\xD5" + std::string(75, '\xCD') + "\xB8\n";
    std::string bottom = "\xD4" + std::string(75, '\xCD') + "\xBE\n";
    std::string zeros = "\xB3      0 files(s)                   0        0" + std::string(30, ' ') + "\xB3\n";
    EXPECT_EQ(zeros.size(), 78u);
    EXPECT_EQ(summary_for(0, 0, 0), top + zeros + bottom);
    std::string wide = "\xB3      3 files(s)           1234567890       12" + std::string(30, ' ') + "\xB3\n";
    EXPECT_EQ(summary_for(3, 1234567890, 12), top + wide + bottom);
    unsigned __int128 huge = static_cast<unsigned __int128>(3) << 62;
    std::string beyond = "\xB3      3 files(s)           13835058055282163712       12" + std::string(30, ' ') + "\xB3\n";
    EXPECT_EQ(summary_for(3, huge, 12), top + beyond + bottom);
}

TEST_F(ScreenTest, SummaryInUtf8Shapes) {
    out_configure(true, true);
    std::string text = summary_for(0, 0, 0);
    EXPECT_EQ(text.find('\xCD'), std::string::npos);
    EXPECT_EQ(text.substr(0, 10), "\x1b[0m\xE2\x95\x92\xE2\x95\x90");
    EXPECT_NE(text.find("\xE2\x95\x98"), std::string::npos);
    EXPECT_NE(text.find("\xE2\x95\x9B\n"), std::string::npos);
    EXPECT_NE(text.find("\xE2\x94\x82      0 files(s)"), std::string::npos);
}

TEST_F(ScreenTest, TerminalOutputShowsControlBytesOfNamesAsQuestionMarks) {
    out_configure(true, false);
    FileEntry evil = make_entry("a\x1b]0;x\x07\n\x7f", TYPE_OTHER, 1, 0, 100, 1, 1, 0, 0, 0, 0);
    std::string line = printed(evil);
    EXPECT_EQ(line.substr(0, 25), "a?]0;x???" + std::string(16, ' '));
    std::string path = "C:\\t\\\x1b[2J";
    std::string header = header_for(path);
    EXPECT_EQ(header, "\x1b[32m[ C:\\t\\?[2J ]\x1b[0m\n");
    out_configure(false, false);
    EXPECT_EQ(printed(evil).substr(0, 10), "a\x1b]0;x\x07\n\x7f ");
}

// Removes escape sequences, leaving what takes screen columns.
std::string visible(const std::string& text) {
    std::string shown;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b') {
            while (i < text.size() && text[i] != 'm') ++i;
            continue;
        }
        shown.push_back(text[i]);
    }
    return shown;
}

TEST_F(ScreenTest, BannerRowsAre77Columns) {
    g_line_count = 0;
    CapturedOutput output;
    print_banner();
    std::string text = output.str();
    EXPECT_EQ(g_line_count, 5);
    std::string expected =
        "\x1b[0m\xD5" + std::string(75, '\xCD') + "\xB8\n" +
        "\xB3  \x1b[1mVD     V\x1b[0melmor \x1b[1mD\x1b[0mirquest v0.91    An object orientated Dir/Search Utility  \xB3\n" +
        "\xB3" + std::string(47, ' ') + "OS/2 32 bit Protected Mode  \xB3\n" + "\xB3" + std::string(59, ' ') +
        "VD -? for help  \xB3\n" + "\xD4" + std::string(75, '\xCD') + "\xBE\n";
    EXPECT_EQ(text, expected);
    std::string shown = visible(text);
    std::size_t start = 0;
    for (int row = 0; row < 5; ++row) {
        std::size_t end = shown.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(end - start, 77u) << row;
        start = end + 1;
    }
}

TEST_F(ScreenTest, UsageIs19LinesWithoutFinalLineFeed) {
    g_line_count = 3;
    CapturedOutput output;
    print_usage();
    std::string text = output.str();
    EXPECT_EQ(g_line_count, 3);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 18);
    EXPECT_EQ(text, test::source_file("tests/golden/usage.txt"));
    std::size_t row3 = text.find("Options:");
    ASSERT_NE(row3, std::string::npos);
    for (int row = 0; row < 5; ++row) {
        std::size_t end = text.find('\n', row3);
        std::string line = text.substr(row3, end - row3);
        EXPECT_EQ(line[16], '\xB3');
        EXPECT_EQ(line[35], '\xB3');
        row3 = end + 1;
    }
}

// A scripted key source for the pager.
std::vector<int> g_keys;
std::size_t g_next_key = 0;
int g_key_reads = 0;
int scripted_key() {
    ++g_key_reads;
    return g_next_key < g_keys.size() ? g_keys[g_next_key++] : 'y';
}

struct PagerTest : ScreenTest {
    void SetUp() override {
        ScreenTest::SetUp();
        g_pause = 1;
        g_keys.clear();
        g_next_key = 0;
        g_key_reads = 0;
        host_set_key_source(scripted_key);
    }
    void TearDown() override {
        host_set_key_source(nullptr);
        ScreenTest::TearDown();
    }
};

// Writes numbered lines through the pager; returns where each prompt fell.
std::string paged_lines(int count) {
    CapturedOutput output;
    for (int i = 1; i <= count; ++i) {
        out_text("line");
        out_unsigned(static_cast<uint64_t>(i));
        out_end_line();
        pager_line();
    }
    return output.str();
}

TEST_F(PagerTest, FirstPromptAfterNineteenLinesFollowingTheBanner) {
    g_line_count = 5;
    std::string text = paged_lines(19 + 24 + 3);
    EXPECT_EQ(g_key_reads, 2);
    EXPECT_NE(text.find("line19\nMore ( Y, n )\rline20\n"), std::string::npos);
    EXPECT_NE(text.find("line43\nMore ( Y, n )\rline44\n"), std::string::npos);
    EXPECT_EQ(g_line_count, 3);
}

TEST_F(PagerTest, PausingOffNeverPrompts) {
    g_pause = 0;
    g_line_count = 5;
    std::string text = paged_lines(100);
    EXPECT_EQ(text.find("More"), std::string::npos);
    EXPECT_EQ(g_key_reads, 0);
    EXPECT_EQ(g_line_count, 5);
}

TEST_F(PagerTest, KeysOtherThanNContinue) {
    g_keys = {'y', 'Y', 13, ' ', 'q', 27};
    std::string text = paged_lines(24 * 6);
    EXPECT_EQ(g_key_reads, 6);
}

TEST_F(PagerTest, CursorKeySecondCodeAnswersTheNextPrompt) {
    // The real key source delivers 0xE0 and then the scan code; the second
    // code answers the next prompt at once.
    g_keys = {0xE0, 0x48, 'y'};
    paged_lines(24 * 3);
    EXPECT_EQ(g_key_reads, 3);
    EXPECT_EQ(g_next_key, 3u);
}

void page_until_answer(int key) {
    g_keys = {'y', key};
    g_line_count = 5;
    std::string sink;
    out_capture(nullptr);
    for (int i = 0; i < 24 * 4; ++i) {
        out_text("x");
        out_end_line();
        pager_line();
    }
    out_text("still running");
    out_end_line_flush();
    std::exit(3);
}

TEST_F(PagerTest, AnswerNEndsTheRunWithStatusZero) {
    for (int key : {'n', 'N'}) {
        EXPECT_EXIT(page_until_answer(key), ::testing::ExitedWithCode(0), "");
    }
    EXPECT_EXIT(page_until_answer('x'), ::testing::ExitedWithCode(3), "");
}

}  // namespace
