// Output stream, entry line, header, summary, banner, help and pager.
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "entries/file_entry.h"
#include "platform/host.h"
#include "screen/banner_help.h"
#include "screen/decimal_text.h"
#include "screen/display_text.h"
#include "screen/entry_line.h"
#include "screen/header_summary.h"
#include "screen/output_settings.h"
#include "screen/output_stream.h"
#include "screen/pager.h"
#include "test_support.h"

namespace {

using test::CapturedOutput;

// Keeps the globals the printers read at their start values.
struct ScreenTest : ::testing::Test {
    // Tests start with pausing off, so the lines they print neither move the page count nor raise
    // a prompt. The three flags of out_configure are, in order, a terminal, a UTF-8 terminal and
    // escape sequences allowed, so a test begins as if writing to a pipe with colours on.
    void SetUp() override {
        g_pause = 0;
        g_brief = 0;
        g_line_count = 0;
        out_configure(false, false, true);  // escapes whatever NO_COLOR the tests run with
    }
    // Pausing goes back on here, while SetUp turned it off: 1 is the value code outside this
    // fixture expects to find.
    void TearDown() override {
        g_pause = 1;
        g_brief = 0;
        g_line_count = 0;
        out_configure(false, false, true);
    }
};

// Character widths come from the locale, as they do for the program.
struct Utf8Locale {
    std::string saved;
    bool ok = false;
    // Calling setlocale with a null locale only asks for the current name. That name is copied at
    // once, because the next setlocale call may overwrite the storage it points to. If C.UTF-8
    // can't be set, the locale stays as it was and ok stays false.
    Utf8Locale() {
        const char* current = std::setlocale(LC_CTYPE, nullptr);
        saved = current != nullptr ? current : "C";
        ok = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
    }
    ~Utf8Locale() { std::setlocale(LC_CTYPE, saved.c_str()); }
    Utf8Locale(const Utf8Locale&) = delete;
    Utf8Locale& operator=(const Utf8Locale&) = delete;
};

// The locale is a member, so it is set before SetUp runs and put back after TearDown, and the
// whole test body measures characters in UTF-8. On a machine without that locale, GTEST_SKIP
// leaves SetUp at once and the body does not run.
struct Utf8ScreenTest : ScreenTest {
    Utf8Locale locale;
    void SetUp() override {
        if (!locale.ok) GTEST_SKIP() << "no C.UTF-8 locale on this machine";
        ScreenTest::SetUp();
    }
};

// One text, the kind of output it goes to, and the bytes and screen columns expected there.
struct ShownCase {
    const char* what;
    std::string text;
    TerminalKind kind;
    std::string shown;
    std::size_t columns;
};

TEST_F(Utf8ScreenTest, TextAsATerminalIsSentIt) {
    using K = TerminalKind;
    const std::vector<ShownCase> cases = {
        {"ASCII", "abc.txt", K::utf8, "abc.txt", 7},
        {"C0 and DEL, pipe", "a\x1b[1m\x7f", K::none, "a\x1b[1m\x7f", 6},
        {"C0 and DEL, 8-bit", "a\x1b[1m\x7f", K::eight_bit, "a?[1m?", 6},
        {"C0 and DEL, UTF-8", "a\x1b[1m\x7f", K::utf8, "a?[1m?", 6},
        {"accent, UTF-8", "café", K::utf8, "café", 4},
        {"accent, 8-bit: a ? a byte", "café", K::eight_bit, "caf??", 5},
        {"accent, pipe", "café", K::none, "café", 5},
        {"combining mark", "e\xcc\x81" "cole", K::utf8, "e\xcc\x81" "cole", 5},
        {"wide", "日本", K::utf8, "日本", 4},
        {"wide, 8-bit", "日本", K::eight_bit, "??????", 6},
        {"four bytes, wide", "\xf0\x9f\x98\x80", K::utf8, "\xf0\x9f\x98\x80", 2},
        {"raw CSI, UTF-8", "a\x9b" "31m", K::utf8, "a?31m", 5},
        {"raw CSI, 8-bit", "a\x9b" "31m", K::eight_bit, "a?31m", 5},
        {"raw CSI, pipe", "a\x9b" "31m", K::none, "a\x9b" "31m", 5},
        {"U+009B, UTF-8: one ? for the character", "a\xc2\x9b" "31m", K::utf8, "a?31m", 5},
        {"U+009B, 8-bit", "a\xc2\x9b" "31m", K::eight_bit, "a??31m", 6},
        {"bytes never in UTF-8, 8-bit", "\xff\xa0x", K::eight_bit, "??x", 3},
        {"U+0080 and U+009F", "\xc2\x80\xc2\x9f", K::utf8, "??", 2},
        {"U+00A0 is no control", "\xc2\xa0", K::utf8, "\xc2\xa0", 1},
        {"lone continuation byte", "\x80x", K::utf8, "?x", 2},
        {"bytes never in UTF-8", "\xff\xfe\xc0\xc1", K::utf8, "????", 4},
        {"overlong slash", "\xc0\xaf", K::utf8, "??", 2},
        {"overlong three bytes", "\xe0\x80\xaf", K::utf8, "???", 3},
        {"surrogate", "\xed\xa0\x80", K::utf8, "???", 3},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", K::utf8, "????", 4},
        {"U+10FFFF, no width in the locale", "\xf4\x8f\xbf\xbf", K::utf8, "\xf4\x8f\xbf\xbf", 1},
        {"cut short at the end", "x\xe6\x97", K::utf8, "x??", 3},
        {"cut short by a letter", "\xe6\x97x", K::utf8, "??x", 3},
        {"cut short by a character", "\xe6\xe6\x97\xa5", K::utf8, "?日", 3},
    };
    for (const ShownCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out(c.text.size(), '\0');
        std::size_t columns = 99;
        out.resize(show_text(c.text, c.kind, out.data(), &columns));
        EXPECT_EQ(out, c.shown);
        EXPECT_EQ(columns, c.columns);
        EXPECT_EQ(shown_columns(c.text, c.kind), c.columns);
    }
}

// The limit and used are columns, while bytes is the length of the prefix in the text itself.
struct PrefixCase {
    std::string text;
    TerminalKind kind;
    std::size_t limit;
    std::size_t bytes;
    std::size_t used;
};

// A prefix takes whole characters as long as they fit. In 5 columns, 日本語 gives two characters, 6
// bytes and 4 columns, because the third would reach column 6. The used count can therefore be
// below the limit, and a caller that needs a full line has to pad the rest. Where a byte is a
// column, the same text is cut after exactly 5 bytes, even inside a character.
TEST_F(Utf8ScreenTest, PrefixesAreCutBetweenCharacters) {
    using K = TerminalKind;
    const std::vector<PrefixCase> cases = {
        {"abcdef", K::utf8, 3, 3, 3},
        {"ab", K::utf8, 3, 2, 2},
        {"日本語", K::utf8, 5, 6, 4},
        {"日本語", K::utf8, 6, 9, 6},
        {"ab日", K::utf8, 3, 2, 2},
        {"e\xcc\x81x", K::utf8, 1, 3, 1},  // the mark stays with its letter
        {"\xff\xfe", K::utf8, 1, 1, 1},
        {"日本語", K::eight_bit, 5, 5, 5},
        {"日本語", K::none, 5, 5, 5},
        {"", K::utf8, 75, 0, 0},
    };
    for (const PrefixCase& c : cases) {
        SCOPED_TRACE(c.text + " in " + std::to_string(c.limit));
        std::size_t used = 99;
        EXPECT_EQ(shown_prefix(c.text, c.kind, c.limit, &used), c.bytes);
        EXPECT_EQ(used, c.used);
    }
}

// The entry keeps the pointer it is given, so the characters of name must outlive it; tests with
// built names hold them in a local string. The const_cast only suits the type of the field, and
// since literals are passed too, nothing may write through it. Dates are given as they are to be
// printed: year 95 shows as 95 and year 120 as 120.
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

// The capture has to exist before print_entry runs, so that the line lands in it. An empty result
// means that nothing was printed, not even a line feed.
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
    // The brief form ends after those first 49 columns, so the three blanks that would lead to the
    // date are still printed.
    g_brief = 1;
    EXPECT_EQ(printed(report), report_line.substr(0, 49) + "\n");
}

// The type class picks the colour, and the reset comes before the line feed, so the colour does
// not run on into the next line. Directories can be left out through the second argument, and then
// their line feed goes too.
TEST_F(ScreenTest, ProgramsBoldDirectoriesCyan) {
    FileEntry setup = make_entry("SETUP.EXE", TYPE_PROGRAM, 12345, 0, 95, 3, 5, 14, 7, 18, FILE_ARCHIVED);
    std::string plain = "SETUP.EXE                       12345        0    5 Mar 95  14:07.18  ...a";
    EXPECT_EQ(printed(setup), "\x1b[1m" + plain + "\x1b[0m\n");
    FileEntry dir = make_entry("src", TYPE_DIRECTORY, 4096, 0, 120, 12, 24, 9, 5, 0, FILE_DIRECTORY);
    EXPECT_EQ(printed(dir), "\x1b[36msrc                              4096        0   24 Dec 120   9:05.00  ....\x1b[0m\n");
    EXPECT_EQ(printed(dir, false), "");
}

// A name of 25 columns just fills its field and stays on the line with its numbers. From 26 on it
// gets a line of its own, filled with blanks to 79 columns, and the numbers follow on a second
// line under their usual columns.
TEST_F(ScreenTest, NameLengthsAroundTheField) {
    std::string name25(25, 'a');
    FileEntry e25 = make_entry(name25.c_str(), TYPE_OTHER, 1, 0, 100, 1, 1, 0, 0, 0, 0);
    EXPECT_EQ(printed(e25), name25 + "           1        0    1 Jan 100   0:00.00  ....\n");

    std::string name26(26, 'b');
    FileEntry e26 = make_entry(name26.c_str(), TYPE_OTHER, 4711, 120, 100, 1, 1, 0, 0, 0, 0x21);
    std::string second = "                                 4711      120    1 Jan 100   0:00.00  r..a";
    EXPECT_EQ(second.size(), 75u);
    EXPECT_EQ(printed(e26), name26 + std::string(79 - 26, ' ') + "\n" + second + "\n");

    // A name already past 79 columns gets no padding. Bold starts before the name and is reset
    // only after the second line, so both lines belong to one coloured stretch.
    std::string name80(80, 'c');
    FileEntry e80 = make_entry(name80.c_str(), TYPE_PROGRAM, 4711, 120, 100, 1, 1, 0, 0, 0, 0x21);
    EXPECT_EQ(printed(e80), "\x1b[1m" + name80 + "\n" + second + "\x1b[0m\n");
}

// Pausing has to be on here, since the line count does not move without it.
TEST_F(ScreenTest, LongNameCountsTwoPagedLines) {
    g_pause = 1;
    std::string name26(26, 'b');
    FileEntry e26 = make_entry(name26.c_str(), TYPE_OTHER, 1, 0, 100, 1, 1, 0, 0, 0, 0);
    printed(e26);
    EXPECT_EQ(g_line_count, 2);
    // An entry that is left out must not count as a line, or pages would come out short by the
    // number of hidden directories.
    FileEntry dir = make_entry("d", TYPE_DIRECTORY, 1, 0, 100, 1, 1, 0, 0, 0, 0x10);
    printed(dir, false);
    EXPECT_EQ(g_line_count, 2);
}

TEST_F(ScreenTest, OddMonthsAndValues) {
    // Month 0 has an empty name, so the blanks on both sides of it meet and "0  80" is left.
    // Values that no clock shows, such as 31:63.31, are printed as they are instead of being
    // rejected.
    FileEntry month0 = make_entry("m0", TYPE_OTHER, 0, 0, 80, 0, 0, 31, 63, 31, 0x27);
    EXPECT_EQ(printed(month0), "m0                                  0        0    0  80  31:63.31  rhsa\n");
    for (int month : {13, 14, 15}) {
        FileEntry odd = make_entry("m13", TYPE_OTHER, 0, 0, 207, month, 1, 1, 1, 1, 0);
        EXPECT_EQ(printed(odd), "m13                                 0        0    1 ??? 207   1:01.01  ....\n");
    }
    // The field widths are minimums. The 20 digits of the size push the rest of the line to the
    // right, and the gaps of three blanks remain, so neighbouring numbers do not run together.
    FileEntry big = make_entry("big", TYPE_OTHER, 18446744073709551615ull, 4294967295u, 99, 12, 31, 23, 59, 29, 0);
    EXPECT_EQ(printed(big), "big                         18446744073709551615   4294967295   31 Dec 99  23:59.29  ....\n");
}

// The width is a minimum here too: 123 in two places keeps its three digits, and 0 in no places
// still gives one digit.
TEST_F(ScreenTest, ZeroPad) {
    char buffer[32];
    EXPECT_STREQ(zero_pad(buffer, 5, 2), "05");
    EXPECT_STREQ(zero_pad(buffer, 0, 2), "00");
    EXPECT_STREQ(zero_pad(buffer, 63, 2), "63");
    EXPECT_STREQ(zero_pad(buffer, 7, 4), "0007");
    EXPECT_STREQ(zero_pad(buffer, 123, 2), "123");
    // As printf's %0*d: the sign takes one of the places.
    EXPECT_STREQ(zero_pad(buffer, -5, 3), "-05");
    EXPECT_STREQ(zero_pad(buffer, -123, 2), "-123");
    EXPECT_STREQ(zero_pad(buffer, 0, 0), "0");
}

// The limits of each width and the step from 64-bit to 128-bit division.
TEST(DecimalText, DigitsAtTheLimits) {
    // The digits are placed so that they end at end, and the function returns where the first one
    // lies. No terminating zero is relied on, so the string is built from the two pointers while
    // the buffer still exists. The room must hold 39 digits, the length of the largest 128-bit
    // value.
    const auto digits = [](unsigned __int128 value) {
        char buffer[k_decimal_room];
        char* end = buffer + sizeof buffer;
        return std::string(decimal_digits(value, end), end);
    };
    const auto signed_digits = [](int64_t value) {
        char buffer[k_decimal_room];
        char* end = buffer + sizeof buffer;
        return std::string(signed_decimal_digits(value, end), end);
    };
    // This is the first value that no longer fits in 64 bits, one above UINT64_MAX, so the two
    // checks stand on either side of the change in division.
    const unsigned __int128 two_to_64 = static_cast<unsigned __int128>(1) << 64;
    EXPECT_EQ(digits(0), "0");
    EXPECT_EQ(digits(9), "9");
    EXPECT_EQ(digits(10), "10");
    EXPECT_EQ(digits(UINT64_MAX), "18446744073709551615");
    EXPECT_EQ(digits(two_to_64), "18446744073709551616");
    EXPECT_EQ(digits(two_to_64 * 10), "184467440737095516160");
    EXPECT_EQ(digits(~static_cast<unsigned __int128>(0)), "340282366920938463463374607431768211455");
    EXPECT_EQ(signed_digits(0), "0");
    EXPECT_EQ(signed_digits(-1), "-1");
    EXPECT_EQ(signed_digits(INT64_MAX), "9223372036854775807");
    // INT64_MIN has no positive counterpart in int64_t, so simply negating it would overflow; its
    // digits have to be found another way.
    EXPECT_EQ(signed_digits(INT64_MIN), "-9223372036854775808");
    // Either side of every power of ten.
    EXPECT_EQ(decimal_length(0), 1);
    EXPECT_EQ(decimal_length(UINT64_MAX), 20);
    uint64_t power = 1;
    // The last pass tests 10 to the 19th, which has 20 digits and still fits in 64 bits. The
    // multiplication after it wraps, which is defined for unsigned numbers, and the result is not
    // used.
    for (int digits = 1; digits <= 20; ++digits, power *= 10) {
        EXPECT_EQ(decimal_length(power), digits) << power;
        // Without this condition the first pass would ask for 0 digits for the value 0, which has
        // a length of 1.
        if (power > 1) {
            EXPECT_EQ(decimal_length(power - 1), digits - 1) << power - 1;
        }
        // Twice the 20-digit power is above UINT64_MAX and would wrap to a shorter number, so that
        // pass is left out.
        if (digits < 20) {
            EXPECT_EQ(decimal_length(power * 2), digits) << power * 2;
        }
    }
}

// A width holds for the next item only and is a minimum: -5 in 6 places gets four blanks, the bar
// after it none, and twelve characters in 9 places are not cut. Left alignment stays until it is
// turned off. So x in 4 places leaves three blanks after it, and 7 in 3 places adds two before it.
// Two to the 100th has 31 digits, hence nine blanks in 40 places.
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

// A sink that takes nothing and answers its errno value, counting how
// often it is asked; told to, it also says so on standard error, which a
// death test reads after the process has gone.
struct FailingSink {
    int error = EIO;
    bool tell = false;
    int asked = 0;
};

bool failing_write(void* context, const char*, std::size_t, int* error) {
    FailingSink& sink = *static_cast<FailingSink*>(context);
    ++sink.asked;
    if (sink.tell && ::write(STDERR_FILENO, "asked\n", 6) < 0) {}
    *error = sink.error;
    return false;
}

// Writes to a failing sink as to a terminal, whose open row the flush at
// exit would end, then ends as main does, by exit: 3 when the stream kept
// the failure, asked the sink once and says the run ends.
void write_to_failing_sink(int error) {
    static FailingSink sink;
    sink = {error, true};
    out_configure(true, false, true);
    out_set_sink({failing_write, &sink});
    out_text("x");
    out_flush();
    out_text("y");
    out_end_line_flush();
    out_text("left for the flush at exit");
    std::exit(sink.asked == 1 && out_write_error() == error && pager_quit() ? 3 : 4);
}

struct SinkFailureCase {
    const char* what;
    int error;
    std::function<bool(int)> status;
};

// A failed write stops the stream for good, telling nobody: main says
// why the run ended. The sink is not asked again, not even by the flush
// at exit; a reader that has gone ends the run at once by SIGPIPE.
TEST_F(ScreenTest, ASinkThatFailsStopsTheStream) {
    const test::FreshProcessDeathTests fresh;
    const std::vector<SinkFailureCase> cases = {
        {"input/output error", EIO, ::testing::ExitedWithCode(3)},
        {"no room", ENOSPC, ::testing::ExitedWithCode(3)},
        {"the reader has gone", EPIPE, ::testing::KilledBySignal(SIGPIPE)},
    };
    for (const SinkFailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(write_to_failing_sink(c.error), c.status, "^asked\n$");
    }
}

// Tests hand the stream one sink after another: a write failed to one is
// no failure of the next.
TEST_F(ScreenTest, ANewSinkTakesWhatFollowsAFailedWrite) {
    FailingSink failing;
    const OutputSink replaced = out_set_sink({failing_write, &failing});
    out_text("lost");
    out_flush();
    EXPECT_EQ(out_write_error(), EIO);
    {
        CapturedOutput output;
        EXPECT_EQ(out_write_error(), 0);
        EXPECT_FALSE(pager_quit());
        out_text("kept");
        EXPECT_EQ(output.str(), "kept");
    }
    EXPECT_EQ(failing.asked, 1);
    out_set_sink(replaced);
}

std::string header_for(const std::string& path) {
    CapturedOutput output;
    print_directory_header(path);
    return output.str();
}

TEST_F(ScreenTest, HeaderLines) {
    const std::string green = "\x1b[32m", reset = "\x1b[0m";
    // A header line holds 75 columns of path, and the closing bracket needs a line with fewer. So
    // 74 fit on one line, 75 fill a line and leave the bracket to a second, and 150 fill two and
    // need a third. Each line sets and resets the colour itself.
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
    CapturedOutput output;
    print_summary({files, size, ea});
    return output.str();
}

TEST_F(ScreenTest, SummaryBox) {
    // These bytes are the box-drawing characters of code page 437, one byte to a column. Each
    // border is 77 columns: a corner, 75 bars and a corner.
    std::string top = "\x1b[0m\xD5" + std::string(75, '\xCD') + "\xB8\n";
    std::string bottom = "\xD4" + std::string(75, '\xCD') + "\xBE\n";
    std::string zeros = "\xB3      0 files(s)                   0        0" + std::string(30, ' ') + "\xB3\n";
    EXPECT_EQ(zeros.size(), 78u);
    EXPECT_EQ(summary_for(0, 0, 0), top + zeros + bottom);
    std::string wide = "\xB3      3 files(s)           1234567890       12" + std::string(30, ' ') + "\xB3\n";
    EXPECT_EQ(summary_for(3, 1234567890, 12), top + wide + bottom);
    // Three times two to the 62nd is above the largest signed 64-bit number, so a total treated as
    // signed would print wrongly. Its 20 digits exceed the 9-place field by 11, and the right side
    // of the box moves out by as much instead of digits being lost.
    unsigned __int128 huge = static_cast<unsigned __int128>(3) << 62;
    std::string beyond = "\xB3      3 files(s)           13835058055282163712       12" + std::string(30, ' ') + "\xB3\n";
    EXPECT_EQ(summary_for(3, huge, 12), top + beyond + bottom);
}

// On a UTF-8 terminal each box byte is written as the three bytes of its character, 0xD5 as E2 95
// 92 for instance. The first ten bytes are therefore the four of the reset, one corner and one
// bar.
TEST_F(ScreenTest, SummaryInUtf8Shapes) {
    out_configure(true, true, true);
    std::string text = summary_for(0, 0, 0);
    EXPECT_EQ(text.find('\xCD'), std::string::npos);
    EXPECT_EQ(text.substr(0, 10), "\x1b[0m\xE2\x95\x92\xE2\x95\x90");
    EXPECT_NE(text.find("\xE2\x95\x98"), std::string::npos);
    EXPECT_NE(text.find("\xE2\x95\x9B\n"), std::string::npos);
    EXPECT_NE(text.find("\xE2\x94\x82      0 files(s)"), std::string::npos);
}

// Control bytes in names and paths become ? on a terminal, while the colour sequences of the
// printer still go out. The name takes 9 columns once replaced, so 16 blanks fill its field. On a
// pipe the same name keeps its bytes, line feed included.
TEST_F(ScreenTest, TerminalOutputShowsControlBytesOfNamesAsQuestionMarks) {
    out_configure(true, false, true);
    FileEntry evil = make_entry("a\x1b]0;x\x07\n\x7f", TYPE_OTHER, 1, 0, 100, 1, 1, 0, 0, 0, 0);
    std::string line = printed(evil);
    EXPECT_EQ(line.substr(0, 25), "a?]0;x???" + std::string(16, ' '));
    std::string path = "C:\\t\\\x1b[2J";
    std::string header = header_for(path);
    EXPECT_EQ(header, "\x1b[32m[ C:\\t\\?[2J ]\x1b[0m\n");
    out_configure(false, false, true);
    EXPECT_EQ(printed(evil).substr(0, 10), "a\x1b]0;x\x07\n\x7f ");
}

struct NameFieldCase {
    const char* what;
    std::string name;
    TerminalKind kind;
    std::string first_line;  // empty: the name and the numbers on one line
};

TEST_F(Utf8ScreenTest, NameFieldCountsColumnsOnAUtf8Terminal) {
    using K = TerminalKind;
    const std::string numbers = "        1        0    1 Jan 100   0:00.00  ....\n";
    const std::string blanks(28, ' ');
    const std::string e25 = "éabcdefghijklmnopqrstuvwx";   // 26 bytes, 25 columns
    const std::string e26 = "éabcdefghijklmnopqrstuvwxy";  // 27 bytes, 26 columns
    const std::string wide24 = "表示幅を数える長い名前だ";       // 12 wide characters
    const std::vector<NameFieldCase> cases = {
        {"accent", "café.txt", K::utf8, ""},
        {"25 columns in 26 bytes", e25, K::utf8, ""},
        {"26 columns", e26, K::utf8, e26 + std::string(79 - 26, ' ')},
        {"wide, 25 columns", wide24 + "x", K::utf8, ""},
        {"wide, 26 columns", wide24 + "xy", K::utf8, wide24 + "xy" + std::string(79 - 26, ' ')},
        {"combining mark", "e\xcc\x81" "cole.txt", K::utf8, ""},
        {"C1 bytes as ?", "a\x9b\xc2\x9b", K::utf8, ""},
        {"a name wider than 79 columns", std::string(60, 'x') + "日本語のファイル.txt", K::utf8,
         std::string(60, 'x') + "日本語のファイル.txt"},
        // Elsewhere a byte is a column, as on a pipe.
        {"25 columns in 26 bytes, 8-bit", e25, K::eight_bit, "??" + e25.substr(2) + std::string(79 - 26, ' ')},
        {"25 columns in 26 bytes, pipe", e25, K::none, e25 + std::string(79 - 26, ' ')},
    };
    for (const NameFieldCase& c : cases) {
        SCOPED_TRACE(c.what);
        out_configure(c.kind != K::none, c.kind == K::utf8, true);
        FileEntry entry = make_entry(c.name.c_str(), TYPE_OTHER, 1, 0, 100, 1, 1, 0, 0, 0, 0);
        std::string shown(c.name.size(), '\0');
        std::size_t columns = 0;
        shown.resize(show_text(c.name, c.kind, shown.data(), &columns));
        if (c.first_line.empty()) {
            ASSERT_LE(columns, 25u);
            EXPECT_EQ(printed(entry), shown + std::string(25 - columns, ' ') + "   " + numbers);
        } else {
            EXPECT_EQ(printed(entry), c.first_line + "\n" + blanks + numbers);
        }
    }
}

std::string header_for(const std::string& path);

// The lines hold the path part only, including any blank that fills a column; brackets and colours
// are added by the test.
struct HeaderCase {
    const char* what;
    std::string path;
    std::vector<std::string> lines;  // path columns of each line
};

TEST_F(Utf8ScreenTest, HeaderLinesCutBetweenCharacters) {
    out_configure(true, true, true);
    // Each character takes three bytes and two columns, so wide36 has 108 bytes and 72 columns.
    // Cutting three bytes from its end removes exactly one character, which leaves 70 columns in
    // wide35.
    std::string wide36;
    for (int i = 0; i < 6; ++i) wide36 += "ディレクトリ";  // 72 columns
    const std::string wide35 = wide36.substr(0, wide36.size() - 3);
    const std::string last = wide36.substr(wide36.size() - 3);
    const std::string mark = "\xcc\x81";
    // In the third case the prefix of 4 columns and wide35 reach column 74, and the last character
    // would need 76. One blank fills the line and the character opens the next. A combining mark
    // takes no column, so it stays on the full line with its letter.
    const std::vector<HeaderCase> cases = {
        {"74 columns, one line", "C:" + wide36, {"C:" + wide36}},
        {"75 columns: a full line and a closing one", "C:\\" + wide36, {"C:\\" + wide36, ""}},
        {"a wide character that does not fit starts the next line", "C:\\x" + wide36,
         {"C:\\x" + wide35 + " ", last}},
        {"a combining mark after 75 columns stays", std::string(75, 'x') + mark, {std::string(75, 'x') + mark, ""}},
        {"109 bytes in 74 columns, one line", "C:" + wide35 + "ab", {"C:" + wide35 + "ab"}},
        {"bytes that are no UTF-8 take a column each", std::string(74, 'x') + "\xff\xfe", {std::string(74, 'x') + "?", "?"}},
    };
    const std::string green = "\x1b[32m", reset = "\x1b[0m";
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string expected;
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            // Only the last line closes with the bracket; the others end in two blanks, so text
            // starts and ends at the same columns on each full line.
            const bool is_last = i + 1 == c.lines.size();
            expected += green + (i == 0 ? "[ " : "  ") + c.lines[i] + (is_last ? " ]" : "  ") + reset + "\n";
        }
        EXPECT_EQ(header_for(c.path), expected);
    }
}

TEST_F(ScreenTest, EightBitTerminalShowsHighBytesAsQuestionMarks) {
    out_configure(true, false, true);
    FileEntry entry = make_entry("a\x9b" "31m\xc2\x9b", TYPE_OTHER, 1, 0, 100, 1, 1, 0, 0, 0, 0);
    EXPECT_EQ(printed(entry).substr(0, 26), "a?31m??" + std::string(18, ' ') + " ");
    EXPECT_EQ(header_for("C:\\\x9b" "2J\\caf\xc3\xa9"), "\x1b[32m[ C:\\?2J\\caf?? ]\x1b[0m\n");
}

// Removes escape sequences, leaving what takes screen columns.
std::string visible(const std::string& text) {
    std::string shown;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The inner loop stops on the m that ends a colour sequence, and the outer step then
        // passes over it. This works only for sequences that end in m; after another kind, the
        // text up to the next m would be lost as well.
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
    // The count reaches 5 although pausing is off, so the banner's rows are counted in either
    // case. The first page after it is shorter by these five.
    EXPECT_EQ(g_line_count, 5);
    std::string expected =
        "\x1b[0m\xD5" + std::string(75, '\xCD') + "\xB8\n" +
        "\xB3  \x1b[1mVD     V\x1b[0melmor \x1b[1mD\x1b[0mirquest v0.91    An object orientated Dir/Search Utility  \xB3\n" +
        "\xB3" + std::string(47, ' ') + "OS/2 32 bit Protected Mode  \xB3\n" + "\xB3" + std::string(59, ' ') +
        "VD -? for help  \xB3\n" + "\xD4" + std::string(75, '\xCD') + "\xBE\n";
    EXPECT_EQ(text, expected);
    // With the sequences removed, and each box character being one byte here, the length of a row
    // in bytes is its width in columns.
    std::string shown = visible(text);
    std::size_t start = 0;
    for (int row = 0; row < 5; ++row) {
        std::size_t end = shown.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(end - start, 77u) << row;
        start = end + 1;
    }
}

struct BoxCase {
    const char* box;      // VD_BOX
    bool on_terminal;
    bool utf8_locale;
    std::string top;      // the banner's first row, its reset aside
    const char* edge;     // the left edge of its title row
};

// Every encoding draws the same 77 columns; VD_BOX wins over what standard
// output is, and a value that names none is left aside.
TEST_F(ScreenTest, BoxEncodingFollowsTheTerminalAndVdBox) {
    const std::string cp437 = "\xD5" + std::string(75, '\xCD') + "\xB8\n";
    std::string utf8 = "\u2552";
    for (int i = 0; i < 75; ++i) utf8 += "\u2550";
    utf8 += "\u2555\n";
    const std::string ascii = "+" + std::string(75, '=') + "+\n";
    const std::vector<BoxCase> cases = {
        {"", false, false, cp437, "\xB3"},        {"", false, true, cp437, "\xB3"},
        {"", true, true, utf8, "\u2502"},         {"", true, false, ascii, "|"},
        {"utf8", false, false, utf8, "\u2502"},   {"UTF-8", false, false, utf8, "\u2502"},
        {"ascii", false, true, ascii, "|"},       {"cp437", true, true, cp437, "\xB3"},
        {"utf", false, false, cp437, "\xB3"},     {"utf8 ", true, false, ascii, "|"},
    };
    const char* had = std::getenv("VD_BOX");
    const std::string saved = had != nullptr ? had : "";
    for (const BoxCase& c : cases) {
        SCOPED_TRACE(std::string("VD_BOX='") + c.box + "'" + (c.on_terminal ? " on a terminal" : "") +
                     (c.utf8_locale ? " in UTF-8" : ""));
        setenv("VD_BOX", c.box, 1);
        out_configure(c.on_terminal, c.utf8_locale, true);
        std::string text;
        {
            CapturedOutput output;
            print_banner();
            text = output.str();
        }
        EXPECT_EQ(text.substr(4, c.top.size()), c.top);
        EXPECT_EQ(text.substr(4 + c.top.size(), std::strlen(c.edge)), c.edge);
    }
    if (had != nullptr)
        setenv("VD_BOX", saved.c_str(), 1);
    else
        unsetenv("VD_BOX");
}

// The help leaves the page count alone, unlike the banner, and its last line has no line feed: 19
// lines with 18 line feeds.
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
    // In the five rows from "Options:" on, the separators must stay at the same two offsets, or
    // the columns of the help would no longer line up.
    for (int row = 0; row < 5; ++row) {
        std::size_t end = text.find('\n', row3);
        std::string line = text.substr(row3, end - row3);
        EXPECT_EQ(line[16], '\xB3');
        EXPECT_EQ(line[35], '\xB3');
        row3 = end + 1;
    }
}

struct NoColorCase {
    const char* value;  // nullptr: not set
    bool escapes;
};

TEST_F(ScreenTest, NoColorSetAndNotEmptyDropsEveryEscapeSequence) {
    const char* had = std::getenv("NO_COLOR");
    const std::string saved = had != nullptr ? had : "";
    const std::vector<NoColorCase> cases = {{nullptr, true}, {"", true}, {"1", false}, {"0", false}};
    for (const NoColorCase& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? std::string("NO_COLOR=") + c.value : "NO_COLOR unset");
        if (c.value != nullptr)
            setenv("NO_COLOR", c.value, 1);
        else
            unsetenv("NO_COLOR");
        out_configure(false, false, !host_no_color());
        test::CapturedOutput captured;
        out_escape("\x1b[0m");
        EXPECT_EQ(captured.str(), c.escapes ? "\x1b[0m" : "");
    }
    if (had != nullptr)
        setenv("NO_COLOR", saved.c_str(), 1);
    else
        unsetenv("NO_COLOR");

    // Every printer, with and without: only the sequences differ.
    FileEntry program = make_entry("SETUP.EXE", TYPE_PROGRAM, 12345, 0, 95, 3, 5, 14, 7, 18, FILE_ARCHIVED);
    FileEntry dir = make_entry("src", TYPE_DIRECTORY, 4096, 0, 120, 12, 24, 9, 5, 0, FILE_DIRECTORY);
    std::string long_name(30, 'l');
    FileEntry long_program = make_entry(long_name.c_str(), TYPE_PROGRAM, 1, 0, 95, 3, 5, 14, 7, 18, 0);
    std::string path(80, 'p');
    auto print_all = [&] {
        CapturedOutput output;
        print_banner();
        print_entry(&program, true);
        print_entry(&dir, true);
        print_entry(&long_program, true);
        print_directory_header(path);
        print_summary(RunTotals{});
        return output.str();
    };
    out_configure(false, false, true);
    const std::string with = print_all();
    out_configure(false, false, false);
    const std::string without = print_all();
    EXPECT_EQ(without.find('\x1b'), std::string::npos);
    EXPECT_NE(with.find('\x1b'), std::string::npos);
    EXPECT_EQ(without, visible(with));
}

// Answers for the pager from a script, 'y' once it runs out; counts the
// reads and keeps the prompt of the last.
struct ScriptedKeys {
    std::vector<int> keys;
    std::size_t next = 0;
    int reads = 0;
    std::string prompt;
};

// The context is the pointer handed over in the KeyReader, and the caller must have put a
// ScriptedKeys there. Assigning the view to a string copies the prompt, so it can be checked after
// the call.
int scripted_key(void* context, std::string_view prompt) {
    ScriptedKeys& script = *static_cast<ScriptedKeys*>(context);
    ++script.reads;
    script.prompt = prompt;
    return script.next < script.keys.size() ? script.keys[script.next++] : 'y';
}

bool scripted_keys_wait(void*) { return true; }

struct PagerTest : ScreenTest {
    ScriptedKeys script;
    void SetUp() override {
        ScreenTest::SetUp();
        g_pause = 1;
        pager_begin_with(keys(), 0, 0);
    }
    void TearDown() override {
        // With pausing off the pager takes the terminal's keys again
        // without opening it, and counts lines.
        g_pause = 0;
        int error = 0;
        EXPECT_TRUE(pager_begin(&error));
        ScreenTest::TearDown();
    }
    KeyReader keys() { return {scripted_key, scripted_keys_wait, &script}; }
};

// Writes numbered lines through the pager; returns where each prompt fell.
std::string paged_lines(int count) {
    CapturedOutput output;
    for (int i = 1; i <= count; ++i) {
        out_text("line");
        out_unsigned(static_cast<uint64_t>(i));
        out_end_line();
        // The pager is called after each finished line, as it counts that line and may then ask
        // for a key.
        pager_line();
    }
    return output.str();
}

TEST_F(PagerTest, FirstPromptAfterNineteenLinesFollowingTheBanner) {
    g_line_count = 5;
    std::string text = paged_lines(19 + 24 + 3);
    EXPECT_EQ(script.reads, 2);
    EXPECT_EQ(script.prompt, "More ( Y, n )\r");
    EXPECT_NE(text.find("line19\nMore ( Y, n )\rline20\n"), std::string::npos);
    EXPECT_NE(text.find("line43\nMore ( Y, n )\rline44\n"), std::string::npos);
    EXPECT_EQ(g_line_count, 3);
}

TEST_F(PagerTest, PausingOffNeverPrompts) {
    g_pause = 0;
    g_line_count = 5;
    std::string text = paged_lines(100);
    EXPECT_EQ(text.find("More"), std::string::npos);
    EXPECT_EQ(script.reads, 0);
    EXPECT_EQ(g_line_count, 5);
}

// Every key but n goes on, a cursor key's two codes included: each code
// answers one prompt.
TEST_F(PagerTest, KeysOtherThanNContinue) {
    // The nine codes meet nine pages of 24 lines, counted from zero. If one of them ended the run
    // or answered two prompts, the number of reads or the last line would differ.
    script.keys = {'y', 'Y', 13, ' ', 'q', 27, 0xE0, 0x48, 0xE9};
    const std::string text = paged_lines(24 * 9);
    EXPECT_EQ(script.reads, 9);
    EXPECT_EQ(test::count_of(text, "More ( Y, n )\r"), 9u);
    EXPECT_NE(text.find("line216\n"), std::string::npos);
}

// With known rows and columns the length of the lines matters, so each case gives its own lines
// and the whole output expected, prompts included.
struct RowsCase {
    const char* what;
    int rows;
    int columns;
    std::vector<std::string> lines;
    std::string shown;  // the lines with the prompts where they fell
    int reads;
};

// On a terminal of a known size a page is the rows it shows less the
// prompt's, counted in the rows each line takes: a line that would not fit
// goes after the prompt, and the prompt wraps on a narrow terminal.
TEST_F(PagerTest, PagesByTheRowsOfTheTerminal) {
    const std::string p = "More ( Y, n )\r";
    const std::string w20(20, 'w'), w21(21, 'v'), w30(30, 'u');
    // Five rows less one for the prompt leave four. After a, b and c, a line of 30 in 20 columns
    // needs two more rows, which makes five, so the prompt comes first. That line then uses two
    // rows of the new page, and d and e fill it. With 10 columns the prompt of 13 takes two rows
    // itself, and six rows again leave four.
    const std::vector<RowsCase> cases = {
        {"4 rows of lines under a prompt of one", 5, 20,
         {"l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9", "l10"},
         "l1\nl2\nl3\nl4\n" + p + "l5\nl6\nl7\nl8\n" + p + "l9\nl10\n", 2},
        {"a line of two rows that would overflow waits for the next page", 5, 20,
         {"a", "b", "c", w30, "d", "e"}, "a\nb\nc\n" + p + w30 + "\nd\ne\n" + p, 2},
        {"as wide as the terminal: one row; one column more: two", 5, 20,
         {w20, w20, w20, w21, "x"}, w20 + "\n" + w20 + "\n" + w20 + "\n" + p + w21 + "\nx\n", 1},
        {"a prompt wider than the terminal takes two of its rows", 6, 10,
         {"l1", "l2", "l3", "l4", "l5"}, "l1\nl2\nl3\nl4\n" + p + "l5\n", 1},
        {"a terminal of one row still shows a line a page", 1, 20, {"l1", "l2"}, "l1\n" + p + "l2\n" + p, 2},
    };
    for (const RowsCase& c : cases) {
        SCOPED_TRACE(c.what);
        out_configure(true, false, true);
        // Assigning a fresh value resets the count of reads but keeps the object in place, so the
        // pointer in the key reader stays valid.
        script = ScriptedKeys{};
        g_line_count = 0;
        pager_begin_with(keys(), c.rows, c.columns);
        CapturedOutput output;
        for (const std::string& line : c.lines) {
            out_text(line);
            out_end_line();
            // The line has been given to the stream by now, yet a prompt can still come out ahead
            // of it. So the pager has to be called after every single line; after several, it
            // could no longer place the prompt between them.
            pager_line();
        }
        EXPECT_EQ(output.str(), c.shown);
        EXPECT_EQ(script.reads, c.reads);
    }
}

struct FailedPromptCase {
    const char* what;
    bool terminal;
    int rows;
    int columns;
    std::vector<std::string> lines;
};

// A prompt that could not be written must not wait for a key: on a
// terminal nobody would know to press one. The run ends instead, and the
// failed sink is not asked again.
TEST_F(PagerTest, NoKeyIsAwaitedOnceAWriteFailed) {
    const std::vector<std::string> counted(30, "l");
    const std::vector<FailedPromptCase> cases = {
        {"24 lines counted", false, 0, 0, counted},
        {"the page of a terminal is full", true, 5, 20, {"l1", "l2", "l3", "l4", "l5", "l6"}},
        {"a line would overflow the page", true, 5, 20, {"a", "b", "c", std::string(30, 'u'), "d"}},
    };
    for (const FailedPromptCase& c : cases) {
        SCOPED_TRACE(c.what);
        out_configure(c.terminal, false, true);
        script = ScriptedKeys{};
        g_line_count = 0;
        pager_begin_with(keys(), c.rows, c.columns);
        FailingSink failing;
        const OutputSink replaced = out_set_sink({failing_write, &failing});
        for (const std::string& line : c.lines) {
            out_text(line);
            out_end_line();
            pager_line();
        }
        EXPECT_TRUE(pager_quit());
        EXPECT_EQ(script.reads, 0);
        EXPECT_EQ(failing.asked, 1);
        out_set_sink(replaced);
    }
}

// Pages lines with the keys y and key at the prompts, stopping once the
// pager says the run has ended; what went out, and whether it ended.
std::pair<std::string, bool> page_until_answer(ScriptedKeys& script, int key) {
    script.keys = {'y', key};
    script.next = 0;
    g_line_count = 5;
    CapturedOutput output;
    for (int i = 0; i < 24 * 4 && !pager_quit(); ++i) {
        out_text("x");
        out_end_line();
        pager_line();
    }
    const bool quit = pager_quit();
    // The caller returns then: whatever it still writes goes nowhere.
    out_text("still running");
    out_end_line_flush();
    return {output.str(), quit};
}

TEST_F(PagerTest, AnswerNEndsTheRun) {
    for (int key : {'n', 'N', 'x'}) {
        SCOPED_TRACE(static_cast<char>(key));
        pager_begin_with(keys(), 0, 0);
        const auto [text, quit] = page_until_answer(script, key);
        EXPECT_EQ(quit, key != 'x');
        EXPECT_EQ(test::count_of(text, "More ( Y, n )"), key == 'x' ? 4u : 2u);
        EXPECT_EQ(text.ends_with("still running\n"), key == 'x');
        // The line before n is the last that goes out.
        if (key != 'x') {
            EXPECT_TRUE(text.ends_with("More ( Y, n )\r")) << text;
        }
    }
}

// Only the letter itself ends the run: a character whose code point ends
// in the byte of n or N (U+014E, U+016E, U+026E) is another key.
TEST_F(PagerTest, CodePointsEndingInTheByteOfNContinue) {
    for (int key : {0x14E, 0x16E, 0x26E}) {
        pager_begin_with(keys(), 0, 0);
        EXPECT_FALSE(page_until_answer(script, key).second) << key;
    }
}

}  // namespace
