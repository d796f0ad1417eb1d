// The entry record, type classes, wildcard matching and the comparators.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "entries/file_entry.h"
#include "entries/sort_orders.h"
#include "entries/wildcard.h"
#include "list/list_store.h"
#include "platform/system_text.h"
#include "test_support.h"

namespace {

// Filled as the walk fills entries: the name goes into the arena, which
// outlives the entry.
FileEntry entry_from(const FILEFINDBUF4& result, NameArena& names) {
    // The returned copy shares its name pointer with the arena and holds nothing of the search
    // result, so callers may pass a temporary result, as the classification test does.
    FileEntry entry{};
    fill_entry_in(&entry, &result, &names);
    return entry;
}

// The date holds the year in bits 9 to 15, the month in 5 to 8 and the day in 0 to 4; the time
// holds the hour in 11 to 15, the minute in 5 to 10 and two-second units in 0 to 4. Years count
// from 80, so a stored 20 gives 100. Values outside the calendar are unpacked as they are: 0xFFFF
// reads as 31:63 with 31 units.
TEST(FileEntry, UnpacksDateAndTime) {
    NameArena names;
    struct Case {
        uint16_t date, time;
        int year, month, day, hour, minute, twosecs;
    } cases[] = {
        {(0 << 9) | (1 << 5) | 1, 0, 80, 1, 1, 0, 0, 0},
        {(20 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29, 100, 12, 31, 23, 59, 29},
        {(127 << 9) | (15 << 5) | 0, 0xFFFF, 207, 15, 0, 31, 63, 31},
        {(15 << 9) | (3 << 5) | 5, (14 << 11) | (7 << 5) | 18, 95, 3, 5, 14, 7, 18},
    };
    for (const Case& c : cases) {
        FILEFINDBUF4 result = test::search_result("x");
        result.fdateLastWrite = c.date;
        result.ftimeLastWrite = c.time;
        FileEntry entry = entry_from(result, names);
        EXPECT_EQ(entry.year, c.year);
        EXPECT_EQ(entry.month, c.month);
        EXPECT_EQ(entry.day, c.day);
        EXPECT_EQ(entry.hour, c.hour);
        EXPECT_EQ(entry.minute, c.minute);
        EXPECT_EQ(entry.twosecs, c.twosecs);
    }
}

// Halving rounds down, so 3 gives 1. The zero applies after halving, which is why both 4 and 5,
// each halved to 2, give 0 while 6 gives 3. The largest input shows that the value is treated as
// unsigned.
TEST(FileEntry, ExtendedAttributeSizeIsHalvedAndTwoShowsAsZero) {
    NameArena names;
    struct Case {
        uint32_t cb_list, ea_size;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 0}, {5, 0}, {6, 3}, {24, 12}, {100, 50},
                 {0xFFFFFFFFu, 0x7FFFFFFFu}};
    for (const Case& c : cases) {
        FILEFINDBUF4 result = test::search_result("x");
        result.cbList = c.cb_list;
        FileEntry entry = entry_from(result, names);
        EXPECT_EQ(entry.ea_size, c.ea_size) << c.cb_list;
    }
}

TEST(FileEntry, CopiesNameSizeAndAttributes) {
    NameArena names;
    // A name of 255 characters and a size above 32 bits make any shortening on the way into the
    // entry visible.
    std::string long_name(255, 'n');
    FILEFINDBUF4 result = test::search_result(long_name.c_str(), 0x27);
    result.cbFile = 5ull << 32;
    FileEntry entry = entry_from(result, names);
    EXPECT_EQ(std::string(entry.name), long_name);
    // The entry must have its own copy of the name, since a search result can be reused or go away
    // while the entry is still listed.
    EXPECT_NE(entry.name, result.achName);
    EXPECT_EQ(entry.size, 5ull << 32);
    EXPECT_EQ(entry.attributes, 0x27u);
}

// The extension runs from the first dot to the end and must match as a whole, whatever its case:
// ARCHIVE.TAR.ZIP has .TAR.ZIP and a.TXT2 has .TXT2, so both are TYPE_OTHER, while .BAT is all
// extension and counts as a program. The directory attribute is decided before the extension, so
// BIN.EXE as a directory is TYPE_DIRECTORY.
TEST(FileEntry, ClassifiesByFirstDotExtension) {
    NameArena names;
    struct Case {
        const char* name;
        uint32_t attributes;
        int32_t type_class;
    } cases[] = {
        {"SETUP.EXE", FILE_ARCHIVED, TYPE_PROGRAM},   {"setup.exe", 0, TYPE_PROGRAM},
        {"a.bat", 0, TYPE_PROGRAM},                   {"a.Com", 0, TYPE_PROGRAM},
        {"a.exp", 0, TYPE_PROGRAM},                   {"a.cmd", 0, TYPE_PROGRAM},
        {"a.dll", 0, TYPE_PROGRAM},                   {".BAT", 0, TYPE_PROGRAM},
        {"PHOTO.Jpg", 0, TYPE_GRAPHIC},               {"a.pcx", 0, TYPE_GRAPHIC},
        {"a.mac", 0, TYPE_GRAPHIC},                   {"a.tif", 0, TYPE_GRAPHIC},
        {"DATA.ZIP", 0, TYPE_ARCHIVE},                {"a.sdn", 0, TYPE_ARCHIVE},
        {"a.arc", 0, TYPE_ARCHIVE},                   {"a.lzh", 0, TYPE_ARCHIVE},
        {"NOTES.1ST", 0, TYPE_TEXT},                  {"X.NE", 0, TYPE_TEXT},
        {"a.txt", 0, TYPE_TEXT},                      {"a.wri", 0, TYPE_TEXT},
        {"README.TXT", 0, TYPE_TEXT},                 {"X.ME", 0, TYPE_OTHER},
        {"README", 0, TYPE_OTHER},                    {"READ", 0, TYPE_OTHER},
        {"MAKEFILE", 0, TYPE_OTHER},                  {"ARCHIVE.TAR.ZIP", 0, TYPE_OTHER},
        {"a.TXT2", 0, TYPE_OTHER},                    {"a.TX", 0, TYPE_OTHER},
        {"trailing.", 0, TYPE_OTHER},                 {"BIN.EXE", FILE_DIRECTORY, TYPE_DIRECTORY},
        {".", FILE_DIRECTORY, TYPE_DIRECTORY},        {"..", FILE_DIRECTORY, TYPE_DIRECTORY},
        {"a.\xC4XE", 0, TYPE_OTHER},
    };
    for (const Case& c : cases) {
        FileEntry entry = entry_from(test::search_result(c.name, c.attributes), names);
        EXPECT_EQ(entry.type_class, c.type_class) << c.name;
    }
}

// The result is a pointer into the entry's name, not a copy, so it lives as long as the name does.
// A name without a dot gives null, which callers have to check.
TEST(FileEntry, FindExtensionPointsIntoTheName) {
    NameArena names;
    FileEntry entry = entry_from(test::search_result("A.B.TXT"), names);
    ASSERT_NE(find_extension(&entry), nullptr);
    EXPECT_EQ(find_extension(&entry), entry.name + 1);
    EXPECT_STREQ(find_extension(&entry), ".B.TXT");
    FileEntry plain = entry_from(test::search_result("MAKEFILE"), names);
    EXPECT_EQ(find_extension(&plain), nullptr);
}

// Enough long names to fill the first blocks and several of the largest:
// every name still reads as it was copied once later blocks are made.
TEST(NameArena, NamesStayIntactAcrossBlocks) {
    NameArena names;
    // Sized once, so that the entries stay in place while they are filled.
    std::vector<FileEntry> entries(20000);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The number in front makes each name unique, and the length and fill letter vary with it:
        // 61 gives "61" and then 181 times the letter j. Together the names take more than four
        // million characters, and a name written over by another cannot read the same.
        expected.push_back(std::to_string(i) + std::string(180 + i % 60, static_cast<char>('a' + i % 26)));
        const FILEFINDBUF4 result = test::search_result(expected.back().c_str());
        fill_entry_in(&entries[i], &result, &names);
        ASSERT_FALSE(entry_name_missing(&entries[i]));
    }
    // Compared after the last name is stored, because damage from a later block would not show in
    // a check made right after each fill.
    for (std::size_t i = 0; i < entries.size(); ++i) ASSERT_EQ(entries[i].name, expected[i]) << i;
}

// A star skips to the first place where the character after it occurs, and that choice is not
// taken back: *.txt on my.file.txt stops at the first dot and then fails on f against t. It may
// skip nothing, as a*.b on a.b does, but a star at the end needs at least one character, so abc*
// does not match abc. The character after a star is searched for literally, even a star or a
// question mark. Elsewhere a question mark stands for exactly one character, and case counts.
TEST(Wildcard, MatchesAsOneLeftToRightScan) {
    struct Case {
        const char* name;
        const char* pattern;
        bool match;
    } cases[] = {
        {"readme.txt", "*.txt", true}, {"my.file.txt", "*.txt", false}, {"abcd", "abc*", true},
        {"abc", "abc*", false},        {"data.b", "*.b*", false},       {"a.b", "*.*", true},
        {"a.", "*.*", false},          {"readme", "*.*", false},        {"a.b", "a*.b", true},
        {"axbyb", "a*b*", true},       {"axb", "a*b*", false},          {"abcb", "*b", false},
        {"data.bak", "*.ba", false},   {"report1.doc", "report?.doc", true},
        {"report.doc", "report?.doc", false},                            {"a", "??", false},
        {"ab", "?", false},            {"abc", "*?", false},            {"abc", "**", false},
        {"ABC", "abc", false},         {"", "", true},                  {"x", "", false},
        {"", "*", false},              {"x", "*", true},                {"a*", "a**", true},             {"a*c", "a**", false},
        {"abc", "abc", true},          {"abc", "ab", false},            {"ab", "abc", false},
    };
    for (const Case& c : cases) EXPECT_EQ(wildcard_match(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
}

// Both name sorts let this number decide first: it must order as the first
// eight bytes do (unsigned, folded or not), a shorter name before its
// longer continuations, and say nothing about what follows.
TEST(NamePrefixKey, OrdersAsTheFirstEightBytes) {
    // Chosen for the edges: names equal in their first eight bytes but different after them, a
    // name against its continuation by byte 1, bytes from 0x80 up that a signed comparison would
    // put first, and signs that lie between the upper and lower case letters, where the direction
    // of folding changes the order.
    const std::vector<std::string> names = {"", "a", "A", "ab", "aB", "a\x01", "abcdefg", "abcdefgh", "abcdefghX",
                                            "ABCDEFGHY", "abcdefgi", "Z", "_", "\x7f", "\x80", "\xe9t\xe9", "\xff",
                                            "\xff\xff\xff\xff\xff\xff\xff\xff", "[", "`", "{"};
    // strcmp promises a sign and no particular number, so results are reduced to -1, 0 or 1 before
    // they are compared.
    const auto sign = [](int value) { return (value > 0) - (value < 0); };
    const auto order = [](uint64_t x, uint64_t y) { return (x > y) - (x < y); };
    for (const std::string& a : names) {
        for (const std::string& b : names) {
            // Cutting both names to eight bytes gives the reference order. For abcdefgh and
            // abcdefghX it is a tie, so the keys must be equal and leave the decision to a full
            // comparison.
            const std::string a8 = a.substr(0, 8);
            const std::string b8 = b.substr(0, 8);
            const uint64_t ka = name_prefix_key(a.c_str(), false);
            const uint64_t kb = name_prefix_key(b.c_str(), false);
            EXPECT_EQ(order(ka, kb), sign(std::strcmp(a8.c_str(), b8.c_str()))) << a << " / " << b;
            const uint64_t fa = name_prefix_key(a.c_str(), true);
            const uint64_t fb = name_prefix_key(b.c_str(), true);
            EXPECT_EQ(order(fa, fb), sign(compare_ignoring_case(a8.c_str(), b8.c_str())))
                << a << " / " << b;
        }
    }
    // The first byte sits in the highest place, so comparing numbers compares bytes from left to
    // right. Missing bytes are zero, which puts a shorter name first: "Ab" folds to 61 62 and six
    // zero bytes, and unfolded it begins with 41.
    EXPECT_EQ(name_prefix_key("", true), 0u);
    EXPECT_EQ(name_prefix_key("Ab", true), 0x6162000000000000u);
    EXPECT_EQ(name_prefix_key("Ab", false), 0x4162000000000000u);
}

// Builds a directory list from entries and sorts it; gives the names in print order.
struct SortFixture : ::testing::Test {
    int handle = -1;
    NameArena names;
    void SetUp() override { handle = l_gethandle(); }
    void TearDown() override { l_free(handle); }
    FileEntry* add(const char* name, uint32_t attributes = FILE_ARCHIVED, uint64_t size = 0, uint16_t date = 0,
                   uint16_t time = 0) {
        void* payload = nullptr;
        EXPECT_TRUE(l_append(handle, &payload, sizeof(FileEntry)));
        FILEFINDBUF4 result = test::search_result(name, attributes);
        result.cbFile = size;
        result.fdateLastWrite = date;
        result.ftimeLastWrite = time;
        fill_entry_in(static_cast<FileEntry*>(payload), &result, &names);
        return static_cast<FileEntry*>(payload);
    }
    std::vector<std::string> sorted(uint8_t key) {
        const PrintOrder order = sort_entries(key, handle);
        EXPECT_EQ(order.count, l_count(handle));
        std::vector<std::string> names;
        for (int i = 0; i < order.count; ++i)
            names.push_back(static_cast<FileEntry*>(l_get(handle, order.positions[i]))->name);
        std::free(order.positions);
        return names;
    }
};

using Names = std::vector<std::string>;

// Names fold to lower case, which shows in _x coming before a: the underscore is 0x5F, below a at
// 0x61 but above A at 0x41. The byte 0xE9 comes last because bytes compare as unsigned.
TEST_F(SortFixture, NameOrderIsCaseBlindWithDirectoriesFirst) {
    add("gamma");
    add("Beta");
    add("zdir", FILE_DIRECTORY);
    add("alpha");
    add("ax");
    add("_x");
    add("a");
    add("ab");
    add("\xE9t\xE9");
    add("Adir", FILE_DIRECTORY);
    EXPECT_EQ(sorted(SORT_NAME), (Names{"Adir", "zdir", "_x", "a", "ab", "alpha", "ax", "Beta", "gamma", "\xE9t\xE9"}));
}

// Without sorting, directories are not moved to the front either: d stays between b and a.
TEST_F(SortFixture, NoneKeepsListOrder) {
    add("b");
    add("d", FILE_DIRECTORY);
    add("a");
    EXPECT_EQ(sorted(SORT_NONE), (Names{"b", "d", "a"}));
}

// tie2 is added before tie1 with the same stamp and must stay ahead of it, so a tie is left in
// list order and not settled by name. Directories form their own group, again oldest first.
TEST_F(SortFixture, TimeOrderIsOldestFirstAndStableOnTies) {
    uint16_t d1999 = (19 << 9) | (6 << 5) | 1;
    uint16_t d2000 = (20 << 9) | (1 << 5) | 1;
    add("new", FILE_ARCHIVED, 0, d2000, 0);
    add("old", FILE_ARCHIVED, 0, d1999, 0);
    add("tie2", FILE_ARCHIVED, 0, d1999, 1);
    add("tie1", FILE_ARCHIVED, 0, d1999, 1);
    add("dnew", FILE_DIRECTORY, 0, d2000, 0);
    add("dold", FILE_DIRECTORY, 0, d1999, 0);
    EXPECT_EQ(sorted(SORT_TIME), (Names{"dold", "dnew", "old", "tie2", "tie1", "new"}));
}

// Each field decides only when the ones before it are equal, over every
// value its bits can hold, damaged ones included (month 15, hour 31).
TEST_F(SortFixture, TimeOrderTakesTheFieldsYearFirst) {
    // The shifts work on int, so the result is cast back to 16 bits. The largest fields fit
    // exactly: year 127 fills the top seven bits and hour 31 the top five.
    const auto date = [](int year, int month, int day) { return static_cast<uint16_t>(year << 9 | month << 5 | day); };
    const auto time = [](int hour, int minute, int twosecs) {
        return static_cast<uint16_t>(hour << 11 | minute << 5 | twosecs);
    };
    // Where an entry should come early because of one field, its later fields are mostly at their
    // largest. year10 has month 15, day 31 and the highest time, yet must come before everything
    // from year 11; minute0 has 31 two-second units and still precedes seconds1, which has none.
    add("seconds1", FILE_ARCHIVED, 0, date(11, 1, 2), time(1, 1, 0));
    add("day0", FILE_ARCHIVED, 0, date(11, 1, 0), time(0, 0, 0));
    add("year10", FILE_ARCHIVED, 0, date(10, 15, 31), time(31, 63, 31));
    add("minute0", FILE_ARCHIVED, 0, date(11, 1, 2), time(1, 0, 31));
    add("hour0", FILE_ARCHIVED, 0, date(11, 1, 2), time(0, 63, 31));
    add("month0", FILE_ARCHIVED, 0, date(11, 0, 31), time(31, 63, 31));
    add("day1", FILE_ARCHIVED, 0, date(11, 1, 1), time(31, 63, 31));
    add("year127", FILE_ARCHIVED, 0, date(127, 0, 0), time(0, 0, 0));
    EXPECT_EQ(sorted(SORT_TIME),
              (Names{"year10", "month0", "day0", "day1", "hour0", "minute0", "seconds1", "year127"}));
}

// Names without a dot come first, and x.tar.zip sorts under .tar.zip, between .doc and .txt. Equal
// extensions keep list order, so b.txt stays before a.txt. Directories are ordered by the same
// rule within their group: bin precedes tools.dir although it was added later.
TEST_F(SortFixture, ExtensionOrderFromFirstDot) {
    add("z.bat");
    add("a.doc");
    add("b.txt");
    add("a.txt");
    add("makefile");
    add("Readme");
    add("x.tar.zip");
    add("y.txt");
    add("tools.dir", FILE_DIRECTORY);
    add("bin", FILE_DIRECTORY);
    EXPECT_EQ(sorted(SORT_EXTENSION),
              (Names{"bin", "tools.dir", "makefile", "Readme", "z.bat", "a.doc", "x.tar.zip", "b.txt", "a.txt", "y.txt"}));
}

// The large sizes catch narrowing: 2 GiB would be negative as a signed 32-bit number, and 5 GiB
// cut to 32 bits would be 1 GiB and land before it. Equal sizes fall back to the name, so A512
// precedes b512 despite being added later. A directory's size is ignored: adir with 99999 comes
// before zdir with 1.
TEST_F(SortFixture, SizeOrderIsUnsignedThenByName) {
    add("huge", FILE_ARCHIVED, 5ull << 30);
    add("two-gib", FILE_ARCHIVED, 1ull << 31);
    add("b512", FILE_ARCHIVED, 512);
    add("A512", FILE_ARCHIVED, 512);
    add("big", FILE_ARCHIVED, 2000);
    add("small", FILE_ARCHIVED, 100);
    add("zdir", FILE_DIRECTORY, 1);
    add("adir", FILE_DIRECTORY, 99999);
    EXPECT_EQ(sorted(SORT_SIZE), (Names{"adir", "zdir", "small", "A512", "b512", "big", "two-gib", "huge"}));
}

TEST_F(SortFixture, OneEntryAndEmptyList) {
    for (uint8_t key : {SORT_NAME, SORT_TIME, SORT_EXTENSION, SORT_SIZE, SORT_NONE}) {
        const PrintOrder order = sort_entries(key, handle);
        EXPECT_EQ(order.count, 0) << int{key};
        EXPECT_EQ(order.positions, nullptr) << int{key};
    }
    add("only");
    for (uint8_t key : {SORT_NAME, SORT_TIME, SORT_EXTENSION, SORT_SIZE, SORT_NONE}) {
        const PrintOrder order = sort_entries(key, handle);
        ASSERT_EQ(order.count, 1) << int{key};
        ASSERT_NE(order.positions, nullptr) << int{key};
        EXPECT_EQ(order.positions[0], 0) << int{key};
        std::free(order.positions);
    }
}

}  // namespace
