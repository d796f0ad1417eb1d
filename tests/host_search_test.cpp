// The host layer on real throw-away trees: drive C: and the path syntax,
// directory searches (order, attributes, sizes, times, extended-attribute
// sizes), what a search holds once it ends, and the in-memory table.
#include "platform/host.h"

#include <dirent.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_directories.h"
#include "forwarding_reader.h"
#include "platform/walk/thread_count.h"
#include "test_support.h"

namespace {

// Hidden, system and directory items included, as the walk asks.
constexpr unsigned long k_all_items = 0x37;

// Packs a date into 16 bits: years since 1980 in the top seven, the month in the next four, the
// day in the low five. 2023-06-15 gives 43 << 9 | 6 << 5 | 15 = 0x56CF. The year field is full at
// 127, which is 2107. Nothing is range-checked, so a test can also pack a month 15.
constexpr uint16_t packed_date(int year, int month, int day) {
    return static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day);
}
// Hours take the top five bits, minutes six and seconds five, so seconds are halved and an odd one
// is lost: 13:45:31 gives 13 << 11 | 45 << 5 | 15 = 0x6DAF, the same as 13:45:30. Expected values
// built here therefore round just as the packed format does.
constexpr uint16_t packed_time(int hour, int minute, int second) {
    return static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2);
}
// The two ends of the packed range, which the clamping rows of the time test expect for moments
// before or after it. The first date is 33 and not 0, because months and days count from 1.
constexpr uint16_t k_first_date = packed_date(1980, 1, 1);
constexpr uint16_t k_first_time = packed_time(0, 0, 0);
constexpr uint16_t k_last_date = packed_date(2107, 12, 31);
// Second 58 is the last that fits the two-second steps; 23:59:59 packs to the same value.
constexpr uint16_t k_last_time = packed_time(23, 59, 58);

/// Everything one search delivered.
struct Listing {
    APIRET first = 0;                  ///< what DosFindFirst answered
    APIRET last = 0;                   ///< the result that ended the search
    std::vector<FILEFINDBUF4> items;
};

// One search run to its end, by handle (a walk's, or HDIR_SYSTEM for a
// search of its own), the walk staying inside the directory, so that the
// children it announces next are entered from it.
Listing search_entered(const std::string& search_text, HDIR handle = HDIR_SYSTEM) {
    Listing listing;
    FILEFINDBUF4 record{};
    unsigned long count = 0;
    APIRET rc = DosFindFirst(search_text.c_str(), &handle, k_all_items, &record, sizeof record, &count,
                             FIL_QUERYEASIZE);
    listing.first = rc;
    // The cap keeps a search that never ends from hanging the run.
    while (rc == NO_ERROR && listing.items.size() < 1000000) {
        EXPECT_EQ(count, 1u) << search_text;
        listing.items.push_back(record);
        count = 0;
        rc = DosFindNext(handle, &record, sizeof record, &count);
    }
    listing.last = rc;
    return listing;
}

// One search outside a walk: run to its end, it holds nothing.
Listing search(const std::string& search_text, HDIR handle = HDIR_SYSTEM) { return search_entered(search_text, handle); }

bool is_dot_name(const std::string& name) { return name == "." || name == ".."; }

// Keeps the order of delivery, so a comparison with a vector of names checks the order as well as
// the set.
std::vector<std::string> names_without_dots(const Listing& listing) {
    std::vector<std::string> names;
    for (const FILEFINDBUF4& item : listing.items) {
        if (!is_dot_name(item.achName)) names.emplace_back(item.achName);
    }
    return names;
}

// The pointer leads into the listing's own vector: it holds while that listing lives and its items
// are unchanged, so keep the listing in a variable. Null when no item has the name.
const FILEFINDBUF4* find_item(const Listing& listing, const std::string& name) {
    for (const FILEFINDBUF4& item : listing.items) {
        if (name == item.achName) return &item;
    }
    return nullptr;
}

/// C:\tmp\x for /tmp/x.
std::string system_path(const std::string& host_path) {
    // Expects an absolute host path, whose leading slash becomes the separator after the drive.
    // Every slash is turned, so /tmp/a/b gives C:\tmp\a\b.
    std::string text = "C:" + host_path;
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

// Resolves links, so that the result can be compared with what getcwd reports after a chdir to the
// same place. Empty on failure.
std::string real_path(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    std::string text = resolved != nullptr ? resolved : "";
    // realpath allocated the text because it was given no buffer; freeing null after a failure
    // does nothing.
    free(resolved);
    return text;
}

std::string current_host_directory() {
    char buffer[4096];
    return ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

// The count includes the entries "." and ".." and the descriptor opened for the counting itself.
// These are the same in each call, so compare two counts with each other and do not read one as an
// exact number. Gives -1 when the directory cannot be opened.
int open_descriptor_count() {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return -1;
    int count = 0;
    while (readdir(directory) != nullptr) ++count;
    closedir(directory);
    return count;
}

// Compares device and inode, with links followed, so two different spellings of one directory are
// equal. False as soon as either path cannot be examined.
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa;
    struct stat sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

/// Restores the working directory, TZ and the host's directories after each test.
struct HostSearch : ::testing::Test {
    test::TempTree tree;
    std::string root;        ///< the tree's real host path
    std::string saved_cwd;
    bool had_zone = false;
    std::string saved_zone;

    // The working directory and TZ belong to the whole process, so both are noted before a test
    // body changes them.
    void SetUp() override {
        ASSERT_FALSE(tree.root.empty());
        root = real_path(tree.root);
        saved_cwd = current_host_directory();
        const char* zone = std::getenv("TZ");
        // An unset TZ and an empty one are different settings, so whether it was set is kept apart
        // from its text.
        had_zone = zone != nullptr;
        // Copied, because a later setenv may invalidate the pointer that getenv returned.
        if (had_zone) saved_zone = zone;
    }
    // Runs before the tree member is destroyed, so the process has left the tree by the time the
    // tree is destroyed.
    void TearDown() override {
        if (::chdir(saved_cwd.c_str()) != 0) ADD_FAILURE() << "cannot return to " << saved_cwd;
        if (had_zone)
            setenv("TZ", saved_zone.c_str(), 1);
        else
            unsetenv("TZ");
        // Makes the C library take up the restored zone; changing the variable alone need not
        // reach functions such as localtime_r.
        tzset();
    }
    // Sets the zone for the rest of the test. TearDown puts the old one back, so a test may call
    // this as often as it needs.
    void use_zone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }
    // Builds on the resolved root, so the result can be compared directly with the current
    // directory.
    std::string in_tree(const std::string& relative) const { return root + "/" + relative; }
};

// --- Drive and path syntax ---------------------------------------------------

TEST_F(HostSearch, CurrentDiskIsCAndCurrentDirectoryHasNoLeadingSeparator) {
    // Drives are numbered from A as 1, which makes C drive 3, while the map counts its bits from
    // 0, so C is bit 2.
    unsigned long drive = 0;
    unsigned long map = 0;
    ASSERT_EQ(DosQueryCurrentDisk(&drive, &map), NO_ERROR);
    EXPECT_EQ(drive, 3u);
    EXPECT_NE(map & (1UL << 2), 0u);

    tree.dir("a");
    tree.dir("a/b");
    ASSERT_EQ(::chdir(in_tree("a/b").c_str()), 0);
    // The directory is reported without drive and leading separator: C:\tmp\t\a\b must come back
    // as tmp\t\a\b.
    std::string expected = system_path(in_tree("a/b")).substr(3);  // without "C:\"
    // Drive 0 stands for the current drive, so it must answer the same as drive 3.
    for (unsigned long which : {0UL, 3UL}) {
        // Starts with a text that no answer has, so a call that succeeds without writing its
        // result is noticed.
        std::string directory = "unchanged";
        EXPECT_EQ(DosQueryCurrentDir(which, &directory), NO_ERROR) << which;
        EXPECT_EQ(directory, expected) << which;
    }
    for (unsigned long other : {1UL, 2UL, 4UL, 26UL}) {
        std::string directory;
        EXPECT_NE(DosQueryCurrentDir(other, &directory), NO_ERROR) << other;
    }

    ASSERT_EQ(::chdir("/"), 0);
    // At the root the answer is the empty string, and the text set here shows that it was really
    // written and not just left alone.
    std::string at_root = "unchanged";
    EXPECT_EQ(DosQueryCurrentDir(0, &at_root), NO_ERROR);
    EXPECT_EQ(at_root, "");
}

TEST_F(HostSearch, TranslatedPathsNameTheRightDirectory) {
    tree.dir("a");
    tree.dir("a/b");
    tree.dir("a/b/c");
    // Relative rows start from a, so "b" means a/b and "..\a\b" goes up to the root and down
    // again.
    ASSERT_EQ(::chdir(in_tree("a").c_str()), 0);
    const std::string back = system_path(root);  // C:\tmp\vd-test-...
    std::string forward = "C:" + root;           // C:/tmp/vd-test-...
    std::string lower_forward = "c:" + root;

    struct Case {
        std::string text;
        std::string names;  ///< host path it must name; empty: must fail
    };
    // The rows vary one thing at a time: the case of the drive letter, the kind of separator,
    // mixed, doubled and trailing separators, no drive, and a drive without a root. "C:b" is
    // relative to the current directory although it names a drive. Drives other than C must be
    // refused even when the rest of the path exists.
    const std::vector<Case> cases = {
        {back + "\\a\\b", in_tree("a/b")},
        {lower_forward + "/a/b", in_tree("a/b")},
        {forward + "\\a/b", in_tree("a/b")},
        {back.substr(2) + "\\a\\b", in_tree("a/b")},   // no drive, starts at the root
        {root + "/a/b/c", in_tree("a/b/c")},
        {back + "\\\\a//b\\", in_tree("a/b")},
        {"C:\\", "/"},
        {"c:/", "/"},
        {"\\", "/"},
        {"b", in_tree("a/b")},                         // relative to the current directory
        {"b\\c", in_tree("a/b/c")},
        {"b/c", in_tree("a/b/c")},
        {"C:b", in_tree("a/b")},                       // drive given, still relative
        {"c:b\\c", in_tree("a/b/c")},
        {"C:", in_tree("a")},
        {"..\\a\\b", in_tree("a/b")},
        {"D:\\", ""},
        {"d:b", ""},
        {"Z:" + back.substr(2), ""},
        {"A:", ""},
    };
    for (const Case& c : cases) {
        std::string host_path;
        const bool translated = host_translate_path(c.text, &host_path);
        if (c.names.empty()) {
            // Failure is judged by the return value alone; the path is printed just to help when a
            // row wrongly succeeds.
            EXPECT_FALSE(translated) << c.text << " gave " << host_path;
        } else {
            ASSERT_TRUE(translated) << c.text;
            // The translated text may be spelled in several ways, relative ones included, so the
            // test asks which directory it reaches and not how it reads.
            EXPECT_TRUE(same_file(host_path, c.names)) << c.text << " gave " << host_path;
        }
    }
}

// A directory argument is told by what the path names, links followed;
// nothing is made current.
TEST_F(HostSearch, PathKindTellsDirectoriesFromEverythingElse) {
    tree.dir("a");
    tree.dir("a/b");
    tree.file("a/plain");
    // Link targets are relative to the directory holding the link. to_b reaches a directory,
    // dangling reaches nothing, and loop names itself, so following it ends in ELOOP.
    ASSERT_EQ(::symlink("b", in_tree("a/to_b").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", in_tree("a/dangling").c_str()), 0);
    ASSERT_EQ(::symlink("loop", in_tree("a/loop").c_str()), 0);
    const std::string back = system_path(root);
    const struct {
        std::string text;
        PathKind kind;
    } cases[] = {
        {back + "\\a\\b", PathKind::directory},
        {"C:\\", PathKind::directory},
        {"\\", PathKind::directory},
        {"c:" + root + "/a", PathKind::directory},
        {"b", PathKind::directory},
        {"..", PathKind::directory},
        {"C:b", PathKind::directory},
        {"to_b", PathKind::directory},
        {"plain", PathKind::not_directory},
        {"plain\\b", PathKind::not_directory},
        {"missing", PathKind::not_directory},
        {"dangling", PathKind::not_directory},
        {"loop", PathKind::not_directory},
        {std::string(300, 'n'), PathKind::not_directory},
        {"D:\\", PathKind::not_directory},
        {"d:a", PathKind::not_directory},
    };
    ASSERT_EQ(::chdir(in_tree("a").c_str()), 0);
    for (const auto& c : cases) {
        // Starts at -1 so that the function must write 0 itself. A missing name, a loop of links,
        // a name longer than the file system takes and a foreign drive are ordinary answers here,
        // not errors.
        int error = -1;
        EXPECT_EQ(host_path_kind(c.text, &error), c.kind) << c.text;
        EXPECT_EQ(error, 0) << c.text;
        // Checked after each row, since a test for a directory made by changing into it would
        // leave the process somewhere else and spoil the relative rows that follow.
        EXPECT_EQ(current_host_directory(), in_tree("a")) << c.text;
    }
}

// --- Searches ----------------------------------------------------------------

TEST_F(HostSearch, SearchTextNamesItsDirectoryInEverySyntax) {
    tree.dir("a");
    tree.dir("a/b");
    tree.file("a/mark_a");
    tree.file("a/b/mark_b");
    ASSERT_EQ(::chdir(in_tree("a").c_str()), 0);
    const std::string back = system_path(root);
    const std::vector<std::string> in_a = {"b", "mark_a"};
    const std::vector<std::string> in_b = {"mark_b"};
    // An empty list marks a row whose search must fail. No row expects a directory that exists but
    // is empty, so the two cases cannot be confused.
    const std::vector<std::string> fails;

    struct Case {
        std::string text;
        std::vector<std::string> names;  ///< empty: the search must fail
    };
    const std::vector<Case> cases = {
        {back + "\\a\\*.*", in_a},
        {"c:" + root + "/a/*.*", in_a},
        {back.substr(2) + "\\a\\b\\*.*", in_b},
        {root + "/a/b/*.*", in_b},
        {back + "/a\\b/*.*", in_b},
        {"b\\*.*", in_b},
        {"b/*.*", in_b},
        {"C:b\\*.*", in_b},
        {"C:*.*", in_a},
        {"*.*", in_a},
        {"D:\\*.*", fails},
        {"d:b\\*.*", fails},
        {"missing\\*.*", fails},
        {"mark_a\\*.*", fails},
    };
    for (const Case& c : cases) {
        const Listing listing = search(c.text);
        // A failed search must deliver nothing and report the failure from DosFindFirst itself,
        // not from a later call.
        if (c.names.empty()) {
            EXPECT_NE(listing.first, NO_ERROR) << c.text;
            EXPECT_TRUE(listing.items.empty()) << c.text;
        } else {
            EXPECT_EQ(listing.first, NO_ERROR) << c.text;
            // A good search must also end with the proper code; any other result would mean that
            // it broke off with items left.
            EXPECT_EQ(listing.last, ERROR_NO_MORE_FILES) << c.text;
            EXPECT_EQ(names_without_dots(listing), c.names) << c.text;
        }
    }
}

TEST_F(HostSearch, ItemsComeInAscendingByteOrder) {
    // Files and directories mixed, created out of order; bytes from 0x80 up
    // sort after every ASCII byte, also beyond a long common beginning.
    const std::vector<std::string> expected = {
        "0",          "A",          "B",           "Z",           "_x",          "a",
        "a b",        "a-",         "a.b",         "ab",          "abcdefgh",    "abcdefghA",
        "abcdefgh_a", "abcdefgh_b", "abcdefgh\x80", "abcdefgh\xff", "b",           "~",
        "\x80",       "\xc3\xa9t\xc3\xa9", "\xff",
    };
    // Directories are spread among the files, so an order that put one kind before the other would
    // fail.
    const std::vector<std::string> directories = {"B", "a b", "\x80", "ab", "abcdefgh_a"};
    std::vector<std::string> creation = expected;
    // Reversing and then rotating by six makes "abcdefgh\x80" the first name created. Creation
    // order is then neither ascending nor descending, and a directory read in that order cannot
    // pass by luck.
    std::reverse(creation.begin(), creation.end());
    std::rotate(creation.begin(), creation.begin() + 6, creation.end());
    for (const std::string& name : creation) {
        if (std::find(directories.begin(), directories.end(), name) != directories.end())
            tree.dir(name);
        else
            tree.file(name, "x");
    }
    const Listing listing = search(system_path(root) + "\\*.*");
    ASSERT_EQ(listing.first, NO_ERROR);
    EXPECT_EQ(listing.last, ERROR_NO_MORE_FILES);
    EXPECT_EQ(names_without_dots(listing), expected);
    for (const FILEFINDBUF4& item : listing.items) {
        // The stored length must agree with the terminated name, since callers may rely on either.
        EXPECT_EQ(item.cchName, std::strlen(item.achName)) << item.achName;
        // The walk drops "." and ".." only when they come as directories.
        if (is_dot_name(item.achName)) {
            EXPECT_NE(item.attrFile & FILE_DIRECTORY, 0u) << item.achName;
        }
    }
}

TEST_F(HostSearch, AttributesComeFromLstat) {
    enum class Kind { file, directory, fifo, socket, symlink };
    struct Case {
        std::string name;
        Kind kind;
        mode_t mode;         ///< permissions; for a link, unused
        std::string target;  ///< for a link
        uint32_t attributes;
    };
    // Read-only follows the owner's write bit: 0464 is read-only although the group may write, and
    // 0200 is not. A leading dot gives hidden, a plain file archived, a fifo or socket system.
    // Links carry neither the directory nor the archived bit, whatever they point to, which shows
    // that they are not followed.
    const std::vector<Case> cases = {
        {"plain", Kind::file, 0644, "", FILE_ARCHIVED},
        {"readonly", Kind::file, 0444, "", FILE_READONLY | FILE_ARCHIVED},
        {"group_writable", Kind::file, 0464, "", FILE_READONLY | FILE_ARCHIVED},
        {"owner_write_only", Kind::file, 0200, "", FILE_ARCHIVED},
        {".hidden", Kind::file, 0644, "", FILE_HIDDEN | FILE_ARCHIVED},
        {".hidden_readonly", Kind::file, 0400, "", FILE_HIDDEN | FILE_READONLY | FILE_ARCHIVED},
        {"dir", Kind::directory, 0755, "", FILE_DIRECTORY},
        {"dir_readonly", Kind::directory, 0555, "", FILE_DIRECTORY | FILE_READONLY},
        {".dir", Kind::directory, 0755, "", FILE_DIRECTORY | FILE_HIDDEN},
        {"fifo", Kind::fifo, 0644, "", FILE_SYSTEM},
        {"fifo_readonly", Kind::fifo, 0444, "", FILE_SYSTEM | FILE_READONLY},
        {"socket", Kind::socket, 0755, "", FILE_SYSTEM},
        {"link_to_dir", Kind::symlink, 0, "dir", 0},
        {"link_to_file", Kind::symlink, 0, "plain", 0},
        {"link_dangling", Kind::symlink, 0, "nowhere", 0},
        {".link", Kind::symlink, 0, "dir", FILE_HIDDEN},
        // A backslash in a name does not hide what the item is; the walk
        // decides whether to enter it.
        {"a\\b", Kind::directory, 0755, "", FILE_DIRECTORY},
        {"..\\..", Kind::directory, 0755, "", FILE_DIRECTORY | FILE_HIDDEN},
        {"x\\y", Kind::file, 0644, "", FILE_ARCHIVED},
    };
    for (const Case& c : cases) {
        const std::string path = tree.path(c.name);
        switch (c.kind) {
        case Kind::file:
            tree.file(c.name, "hello", c.mode);
            break;
        case Kind::directory:
            tree.dir(c.name, c.mode);
            // The mode given at creation is cut by the umask, so it is set again to make the row's
            // permissions exact.
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0) << c.name;
            break;
        case Kind::fifo:
            ASSERT_EQ(::mkfifo(path.c_str(), c.mode), 0) << c.name;
            // mkfifo applies the umask too, so the exact mode is set afterwards.
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0) << c.name;
            break;
        case Kind::socket: {
            // Binding is what creates the socket's name in the file system, and the name stays
            // after the descriptor is closed.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_GE(fd, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // sun_path is a short fixed array and the copy below includes the terminating NUL,
            // hence strictly less than.
            ASSERT_LT(path.size(), sizeof address.sun_path);
            std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << c.name;
            ::close(fd);
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0) << c.name;
            break;
        }
        case Kind::symlink:
            // The target is stored as given and need not exist, which is how the dangling row is
            // made.
            ASSERT_EQ(::symlink(c.target.c_str(), path.c_str()), 0) << c.name;
            break;
        }
    }
    const Listing listing = search(system_path(root) + "\\*.*");
    ASSERT_EQ(listing.first, NO_ERROR);
    // Together with the lookup of each name below, the equal count shows that nothing beyond the
    // rows was delivered.
    EXPECT_EQ(names_without_dots(listing).size(), cases.size());
    for (const Case& c : cases) {
        const FILEFINDBUF4* item = find_item(listing, c.name);
        ASSERT_NE(item, nullptr) << c.name;
        EXPECT_EQ(item->attrFile, c.attributes) << c.name;
        EXPECT_EQ(item->cchName, c.name.size()) << c.name;
        if (c.kind == Kind::file) {
            // The content "hello" is five bytes long. Sizes of the other kinds are left unchecked.
            EXPECT_EQ(item->cbFile, 5u) << c.name;
        }
    }
}

// The sizes lie on both sides of 2^32. Cut to 32 bits, 4294967297 would come back as 1 and 5 << 30
// as 1073741824, so a narrow counter anywhere on the way shows.
TEST_F(HostSearch, SizesAreCountedWhole) {
    const std::vector<uint64_t> sizes = {
        0, 1, 4294967295ULL, 4294967296ULL, 4294967297ULL, 5ULL << 30,
    };
    // The name carries the size, so the later lookups need no separate table.
    for (uint64_t size : sizes) tree.sized("size_" + std::to_string(size), static_cast<off_t>(size));
    for (uint64_t size : sizes) {
        struct stat status;
        ASSERT_EQ(::lstat(tree.path("size_" + std::to_string(size)).c_str(), &status), 0);
        // A file system may limit file sizes; the files are checked first so that such a limit is
        // skipped and not blamed on the search.
        if (static_cast<uint64_t>(status.st_size) != size) GTEST_SKIP() << "the file system refused a sparse file of " << size;
    }
    const Listing listing = search(system_path(root) + "\\*.*");
    ASSERT_EQ(listing.first, NO_ERROR);
    for (uint64_t size : sizes) {
        const FILEFINDBUF4* item = find_item(listing, "size_" + std::to_string(size));
        ASSERT_NE(item, nullptr) << size;
        EXPECT_EQ(item->cbFile, size);
    }
}

// Sets one file's time and the process's zone row by row and compares the packed result. Clamping
// applies to local time: 2108-01-01 04:00 UTC is still 2107-12-31 23:00 five hours west and stays
// as it is, while 2107-12-31 21:30 UTC is already 2108 three hours east and is clamped.
TEST_F(HostSearch, TimesArePackedInLocalTimeAndClamped) {
    struct Case {
        const char* zone;
        time_t when;
        uint16_t date;
        uint16_t time;
    };
    using test::utc;
    // A zone with a change at 01:30 UTC, in the middle of an hour.
    const char* half_hour_change = "AAA-1BBB-2,M3.5.0/2:30,M10.5.0/3";
    // In these zone texts a minus sign means east of Greenwich, so XYZ-3 is three hours ahead of
    // UTC. The rows of the half-hour change lie in one UTC hour: 01:10 becomes 02:10 but 01:50
    // becomes 03:50, so an offset remembered for a whole hour gives one of them wrongly.
    const std::vector<Case> cases = {
        {"UTC", utc(1960, 5, 5, 12), k_first_date, k_first_time},
        {"UTC", utc(1970, 1, 1), k_first_date, k_first_time},
        {"UTC", utc(1979, 12, 31, 23, 59, 59), k_first_date, k_first_time},
        {"UTC", utc(1980, 1, 1), packed_date(1980, 1, 1), packed_time(0, 0, 0)},
        {"UTC", utc(1980, 1, 1, 0, 0, 3), packed_date(1980, 1, 1), packed_time(0, 0, 3)},
        {"UTC", utc(2023, 6, 15, 13, 45, 31), packed_date(2023, 6, 15), packed_time(13, 45, 31)},
        {"UTC", utc(2024, 2, 29, 23, 59, 59), packed_date(2024, 2, 29), packed_time(23, 59, 59)},
        {"UTC", utc(2107, 12, 31, 23, 59, 58), k_last_date, k_last_time},
        {"UTC", utc(2107, 12, 31, 23, 59, 59), k_last_date, k_last_time},
        {"UTC", utc(2108, 1, 1), k_last_date, k_last_time},
        {"UTC", utc(2300, 7, 1), k_last_date, k_last_time},
        // Three hours east: the local clock decides, the clamp included.
        {"XYZ-3", utc(2023, 6, 15, 13, 45, 31), packed_date(2023, 6, 15), packed_time(16, 45, 31)},
        {"XYZ-3", utc(1979, 12, 31, 22), packed_date(1980, 1, 1), packed_time(1, 0, 0)},
        {"XYZ-3", utc(2107, 12, 31, 21, 30), k_last_date, k_last_time},
        // Five hours west.
        {"XYZ+5", utc(1980, 1, 1, 3), k_first_date, k_first_time},
        {"XYZ+5", utc(2108, 1, 1, 4), packed_date(2107, 12, 31), packed_time(23, 0, 0)},
        {"XYZ+5", utc(2023, 1, 1, 2, 10, 20), packed_date(2022, 12, 31), packed_time(21, 10, 20)},
        // Summer time.
        {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2023, 1, 15, 12), packed_date(2023, 1, 15), packed_time(13, 0, 0)},
        {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2023, 7, 1, 12), packed_date(2023, 7, 1), packed_time(14, 0, 0)},
        {half_hour_change, utc(2023, 3, 26, 1, 29, 58), packed_date(2023, 3, 26), packed_time(2, 29, 58)},
        {half_hour_change, utc(2023, 3, 26, 1, 30, 0), packed_date(2023, 3, 26), packed_time(3, 30, 0)},
        {half_hour_change, utc(2023, 3, 26, 1, 10, 0), packed_date(2023, 3, 26), packed_time(2, 10, 0)},
        {half_hour_change, utc(2023, 3, 26, 1, 50, 0), packed_date(2023, 3, 26), packed_time(3, 50, 0)},
        // The same moment again in UTC: a changed zone is noticed.
        {"UTC", utc(2023, 6, 15, 13, 45, 31), packed_date(2023, 6, 15), packed_time(13, 45, 31)},
    };
    tree.dir("t");
    tree.file("t/item");
    for (const Case& c : cases) {
        tree.mtime("t/item", c.when);
        struct stat status;
        ASSERT_EQ(::lstat(tree.path("t/item").c_str(), &status), 0);
        // Some file systems cannot store very early or late times. Such a row is reported and left
        // out, because the search could then only return what was stored.
        if (status.st_mtime != c.when) {
            ADD_FAILURE() << "the file system did not keep " << c.when << "; row not checked";
            continue;
        }
        // Changed between searches in one process, so an offset kept from an earlier zone must not
        // be used again.
        use_zone(c.zone);
        const Listing listing = search(system_path(root) + "\\t\\*.*");
        const FILEFINDBUF4* item = find_item(listing, "item");
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->fdateLastWrite, c.date) << c.zone << " " << c.when;
        EXPECT_EQ(item->ftimeLastWrite, c.time) << c.zone << " " << c.when;
    }
}

// A list takes 4 bytes, and each attribute 9 bytes plus its name and value, rounded up to a
// multiple of four. "user.a" with "hello" is 9 + 6 + 5 = 20, so 24 in total; "user.x" with "abc"
// is 18, rounded to 20, and again 24.
TEST_F(HostSearch, ExtendedAttributeListSize) {
    struct Attribute {
        std::string name;
        std::string value;
    };
    struct Case {
        std::string name;
        bool directory;
        std::vector<Attribute> attributes;
        uint32_t list_size;
    };
    const std::vector<Case> cases = {
        {"none", false, {}, 4},
        {"one", false, {{"user.a", "hello"}}, 24},                       // 4 + 20
        {"two", false, {{"user.a", "hello"}, {"user.bb", ""}}, 40},      // 4 + 20 + 16
        {"rounded", false, {{"user.x", "abc"}}, 24},                     // 4 + (18 -> 20)
        {"long_value", false, {{"user.big", std::string(100, 'v')}}, 124},  // 4 + (117 -> 120)
        {"directory", true, {{"user.a", "hello"}}, 24},
    };
    for (const Case& c : cases) {
        if (c.directory)
            tree.dir(c.name);
        else
            tree.file(c.name, "content");
        for (const Attribute& a : c.attributes) {
            if (::lsetxattr(tree.path(c.name).c_str(), a.name.c_str(), a.value.data(), a.value.size(), 0) != 0)
                GTEST_SKIP() << "the file system refuses user attributes: " << std::strerror(errno);
        }
    }
    // Attributes added by the system would count in every size, so the expected numbers hold only
    // where an untouched file has none.
    if (::llistxattr(tree.path("none").c_str(), nullptr, 0) > 0)
        GTEST_SKIP() << "the file system gives every file attributes of its own";
    // The target carries an attribute and would give 24; the link itself must give 4.
    ASSERT_EQ(::symlink("one", tree.path("link").c_str()), 0);

    const Listing listing = search(system_path(root) + "\\*.*");
    ASSERT_EQ(listing.first, NO_ERROR);
    for (const Case& c : cases) {
        const FILEFINDBUF4* item = find_item(listing, c.name);
        ASSERT_NE(item, nullptr) << c.name;
        EXPECT_EQ(item->cbList, c.list_size) << c.name;
    }
    // A link's own attributes count, not its target's.
    const FILEFINDBUF4* link = find_item(listing, "link");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->cbList, 4u);
}

TEST_F(HostSearch, DirectoryThatCannotBeOpenedFailsAtOnce) {
    tree.dir("readable");
    for (int i = 0; i < 40; ++i) tree.file("readable/f" + std::to_string(i));
    tree.file("plain");
    const std::string back = system_path(root);
    const std::vector<std::string> texts = {
        back + "\\missing\\*.*",
        back + "\\plain\\*.*",
        back + "\\plain\\deeper\\*.*",
        "D:" + back.substr(2) + "\\readable\\*.*",
        back + "\\" + std::string(300, 'n') + "\\*.*",
    };
    const int descriptors = open_descriptor_count();
    for (const std::string& text : texts) {
        // A search under way beside the failing one is left alone by it,
        // and holds nothing once closed.
        FILEFINDBUF4 record{};
        HDIR handle = HDIR_SYSTEM;
        unsigned long count = 0;
        ASSERT_EQ(DosFindFirst((back + "\\readable\\*.*").c_str(), &handle, k_all_items, &record, sizeof record,
                               &count, FIL_QUERYEASIZE),
                  NO_ERROR);
        const Listing listing = search(text);
        EXPECT_NE(listing.first, NO_ERROR) << text;
        EXPECT_TRUE(listing.items.empty()) << text;
        EXPECT_NE(DosFindNext(HDIR_SYSTEM, &record, sizeof record, &count), NO_ERROR) << text;
        EXPECT_EQ(DosFindNext(handle, &record, sizeof record, &count), NO_ERROR) << text;
        EXPECT_EQ(DosFindClose(handle), NO_ERROR) << text;
        EXPECT_EQ(open_descriptor_count(), descriptors) << text;
    }
}

// The loop check must not take "a\.." or "a\." for a directory inside a.
TEST_F(HostSearch, DotComponentsAfterASearchAreNotTakenForLoops) {
    tree.dir("a");
    tree.file("a/x");
    tree.file("top");
    const std::string a = system_path(root) + "\\a";
    // After a search of a, the first tail leads back up to the root, the second stays in a, and
    // the third goes up and down again. All begin with the text of the directory just searched, so
    // a check that goes by text alone would see them as children of a.
    const struct {
        const char* tail;
        std::vector<std::string> names;
    } cases[] = {{"\\..\\*.*", {"a", "top"}}, {"\\.\\*.*", {"x"}}, {"\\..\\a\\*.*", {"x"}}};
    for (const auto& c : cases) {
        // Run first in each row so that a is the directory searched last when the tail is tried.
        ASSERT_EQ(search(a + "\\*.*").first, NO_ERROR);
        const Listing listing = search(a + c.tail);
        EXPECT_EQ(listing.first, NO_ERROR) << c.tail;
        EXPECT_EQ(names_without_dots(listing), c.names) << c.tail;
    }
}

TEST_F(HostSearch, EndedOrClosedSearchHoldsNothing) {
    tree.dir("many");
    tree.dir("few");
    for (int i = 0; i < 100; ++i) tree.file("many/m" + std::to_string(i));
    tree.file("few/only");
    const std::string many = system_path(root) + "\\many\\*.*";
    const std::string few = system_path(root) + "\\few\\*.*";
    const int descriptors = open_descriptor_count();
    FILEFINDBUF4 record{};
    unsigned long count = 0;

    // Run to its end.
    Listing listing = search(many);
    EXPECT_EQ(listing.last, ERROR_NO_MORE_FILES);
    EXPECT_EQ(names_without_dots(listing).size(), 100u);
    EXPECT_EQ(open_descriptor_count(), descriptors);
    EXPECT_NE(DosFindNext(HDIR_SYSTEM, &record, sizeof record, &count), NO_ERROR);

    // Closed half-way, again and again, with another search beside it:
    // each search's items are its own, and a closed one holds nothing.
    for (int round = 0; round < 20; ++round) {
        HDIR handle = HDIR_SYSTEM;
        ASSERT_EQ(DosFindFirst(many.c_str(), &handle, k_all_items, &record, sizeof record, &count,
                               FIL_QUERYEASIZE),
                  NO_ERROR);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(DosFindNext(handle, &record, sizeof record, &count), NO_ERROR);
        EXPECT_GT(open_descriptor_count(), descriptors);
        listing = search(few);
        EXPECT_EQ(names_without_dots(listing), std::vector<std::string>{"only"});
        ASSERT_EQ(DosFindNext(handle, &record, sizeof record, &count), NO_ERROR);
        EXPECT_EQ(std::string(record.achName).substr(0, 1), "m");
        EXPECT_EQ(DosFindClose(handle), NO_ERROR);
        EXPECT_EQ(open_descriptor_count(), descriptors);
    }
    EXPECT_EQ(DosFindClose(HDIR_SYSTEM), ERROR_INVALID_HANDLE);
}

// The filter that the walk is given. context points to the suffix that file names must end in, and
// the name is read by its length, without relying on a terminating NUL. Directories pass whatever
// their suffix, except "." and "..".
bool keeps_dot_keep(const void* context, const char* name, std::size_t length, bool is_directory) {
    if (is_directory) return std::string(name, length) != "." && std::string(name, length) != "..";
    const std::string& suffix = *static_cast<const std::string*>(context);
    // The length is tested first because length - suffix.size() is unsigned and would wrap for a
    // shorter name.
    return length >= suffix.size() && std::string(name, length).compare(length - suffix.size(), suffix.size(), suffix) == 0;
}

// Told what the walk keeps, a search leaves the other files out, in
// directories large enough for the workers too, and every directory stays.
TEST_F(HostSearch, FilesTheWalkDropsAreLeftOut) {
    tree.dir("many");
    tree.dir("many/sub.txt");
    std::vector<std::string> kept;
    for (int i = 0; i < 2000; ++i) {
        const std::string name = std::string("f").append(std::to_string(1000 + i)).append(i % 7 == 0 ? ".keep" : ".txt");
        tree.file("many/" + name);
        if (i % 7 == 0) kept.push_back(name);
    }
    kept.push_back("sub.txt");
    std::sort(kept.begin(), kept.end());
    const std::string suffix = ".keep";
    Listing listing;
    {
        HostWalk walk(keeps_dot_keep, &suffix);
        listing = search(system_path(root) + "\\many\\*.*", walk.handle());
        walk.leave();
    }
    EXPECT_EQ(names_without_dots(listing), kept);
    EXPECT_EQ(listing.items.size(), kept.size()) << "\".\" and \"..\" were delivered";
    EXPECT_EQ(names_without_dots(search(system_path(root) + "\\many\\*.*")).size(), 2001u);
}

TEST_F(HostSearch, LargeDirectoryIsDeliveredWholeAndInOrder) {
    use_zone("UTC");
    constexpr int k_count = 5000;
    const time_t base = test::utc(2001, 2, 3, 4, 5, 6);
    tree.dir("large");
    std::vector<std::string> expected;
    // Created in a scrambled order; size, time and kind follow the number
    // so that every item's metadata can be checked against its name.
    for (int step = 0; step < k_count; ++step) {
        // 2999 and 5000 have no common factor, so the steps reach each number from 0 to 4999
        // exactly once, in an order far from sorted: 0, 2999, 998 and so on.
        const int number = static_cast<int>((static_cast<long>(step) * 2999) % k_count);
        char name[16];
        std::snprintf(name, sizeof name, "n%05d", number);
        const std::string relative = std::string("large/") + name;
        if (number % 13 == 0)
            tree.dir(relative);
        else
            tree.sized(relative, number);
        // Two seconds apart, the finest step the packed time can hold, so neighbouring items
        // differ in their stored times: number 1 is at 04:05:08. It is set after the item is made,
        // since creation sets the time too.
        tree.mtime(relative, base + number * 2);
        expected.emplace_back(name);
    }
    std::sort(expected.begin(), expected.end());
    // Guards the test's own data: a repeated name would mean that the step above no longer covers
    // all numbers.
    ASSERT_EQ(std::unique(expected.begin(), expected.end()), expected.end());

    const Listing listing = search(system_path(root) + "\\large\\*.*");
    ASSERT_EQ(listing.first, NO_ERROR);
    EXPECT_EQ(listing.last, ERROR_NO_MORE_FILES);
    ASSERT_EQ(names_without_dots(listing), expected);
    int wrong = 0;
    for (const FILEFINDBUF4& item : listing.items) {
        if (is_dot_name(item.achName)) continue;
        // Skips the leading n; atoi reads decimal despite the leading zeros, so n00042 is 42.
        const int number = std::atoi(item.achName + 1);
        const bool directory = number % 13 == 0;
        const time_t when = base + number * 2;
        struct tm parts {};
        gmtime_r(&when, &parts);
        // Each value is derived from the item's name, so metadata attached to the wrong name shows
        // even if the names are in order. Directory sizes depend on the file system and are not
        // compared. A list size of 4 means no extended attributes.
        const bool right =
            item.attrFile == (directory ? FILE_DIRECTORY : FILE_ARCHIVED) &&
            (directory || item.cbFile == static_cast<uint64_t>(number)) &&
            item.fdateLastWrite == packed_date(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday) &&
            item.ftimeLastWrite == packed_time(parts.tm_hour, parts.tm_min, parts.tm_sec) && item.cbList == 4;
        // Each wrong item is counted but only the first five are reported, so a general failure
        // does not print thousands of lines.
        if (!right && ++wrong <= 5) ADD_FAILURE() << "metadata of " << item.achName << " belongs elsewhere";
    }
    EXPECT_EQ(wrong, 0);
}

// The next two need a process of their own (capabilities and a mount
// namespace are given up or made per process, and the search's threads must
// not exist yet), so they run as death tests that re-execute the binary.
// Each builds and removes its tree inside the child.

/// Clears or restores the effective capabilities of the calling thread.
bool set_effective_capabilities(bool on) {
    // Pid 0 means the calling thread. Version 3 splits the capability sets over two 32-bit halves,
    // so two data entries are needed.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    // Only the effective set changes. The permitted set stays as it was, and that is what lets a
    // later call with true raise the capabilities again.
    for (__user_cap_data_struct& part : data) part.effective = on ? part.permitted : 0;
    return syscall(SYS_capset, &header, data) == 0;
}


// Prints the reason and returns 1 instead of exiting, so that the caller can go on to its cleanup
// and hand the value back as the exit status.
int fail_in_child(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    return 1;
}

// Runs in the re-executed child. Failures found after the capabilities are cleared are kept in
// result and not returned at once, so that the capabilities are raised again before the tree is
// destroyed.
int unreadable_directory_check() {
    test::TempTree tree;
    tree.dir("readable");
    tree.file("readable/item");
    tree.dir("locked", 0000);
    const std::string back = system_path(real_path(tree.root));
    // Without its capabilities root meets the permission bits like anyone.
    if (!set_effective_capabilities(false)) return fail_in_child("cannot clear the capabilities");
    int result = 0;
    const int descriptors = open_descriptor_count();
    // The control case: if this failed too, refusing the locked directory would say nothing about
    // permissions.
    if (search(back + "\\readable\\*.*").first != NO_ERROR) {
        result = fail_in_child("a readable directory failed");
    } else {
        const Listing listing = search(back + "\\locked\\*.*");
        if (listing.first == NO_ERROR || !listing.items.empty()) result = fail_in_child("the locked one was searched");
        if (open_descriptor_count() != descriptors) result = fail_in_child("a search was left open");
    }
    set_effective_capabilities(true);
    return result;
}

TEST(HostSearchIsolated, DirectoryWithoutReadPermissionFailsAtOnce) {
    test::FreshProcessDeathTests fresh;
    // The check returns before _Exit runs, so its tree is destroyed first; _Exit then ends the
    // child without exit handlers or static destructors.
    EXPECT_EXIT(std::_Exit(unreadable_directory_check()), ::testing::ExitedWithCode(0), "");
}

bool private_mounts_possible() {
    const pid_t pid = fork();
    // Tried in a forked child because unshare and the change of mount propagation would otherwise
    // stay with the test process. The answer comes back as the exit status.
    if (pid == 0) _exit(unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ? 0 : 1);
    int status = 0;
    // A signal may interrupt the wait, which is then simply repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int ancestor_loop_check() {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail_in_child("no private mount namespace");
    test::TempTree tree;
    tree.dir("a");
    tree.dir("a/loop");
    tree.dir("a/plain");
    tree.dir("a/elsewhere");
    tree.dir("c");
    tree.file("c/in_c");
    const std::string root = real_path(tree.root);
    const std::string loop = root + "/a/loop";
    const std::string elsewhere = root + "/a/elsewhere";
    if (mount(root.c_str(), loop.c_str(), nullptr, MS_BIND, nullptr) != 0) return fail_in_child("bind mount failed");
    if (mount((root + "/c").c_str(), elsewhere.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        umount2(loop.c_str(), MNT_DETACH);
        return fail_in_child("bind mount failed");
    }
    const std::string back = system_path(root);
    int result = 0;
    const int descriptors = open_descriptor_count();
    // As the walk goes: the tree, a, then a's subdirectories in the order
    // delivered, each announced.
    {
        HostWalk walk(nullptr, nullptr);
        auto child = [&walk](const std::string& text) {
            walk.enter_next();
            const Listing listing = search(text, walk.handle());
            walk.leave();
            return listing;
        };
        if (search_entered(back + "\\*.*", walk.handle()).first != NO_ERROR) result = fail_in_child("the tree failed");
        walk.enter_next();
        if (search_entered(back + "\\a\\*.*", walk.handle()).first != NO_ERROR) result = fail_in_child("a failed");
        const Listing listing = child(back + "\\a\\elsewhere\\*.*");
        if (listing.first != NO_ERROR || names_without_dots(listing) != std::vector<std::string>{"in_c"})
            result = fail_in_child("a bind mount of a directory outside the path was refused");
        if (child(back + "\\a\\loop\\*.*").first == NO_ERROR) result = fail_in_child("the loop back to the tree was entered");
        if (child(back + "\\a\\plain\\*.*").first != NO_ERROR) result = fail_in_child("a sibling of the loop was refused");
        walk.leave();
        walk.leave();
    }
    // The walk over, it holds nothing open.
    if (open_descriptor_count() != descriptors) result = fail_in_child("a search was left open");
    // The tree goes only once nothing leads back into it.
    umount2(elsewhere.c_str(), MNT_DETACH);
    umount2(loop.c_str(), MNT_DETACH);
    return result;
}

TEST(HostSearchIsolated, DirectorySameAsAncestorIsRefused) {
    // Checked before the death test, because a child that cannot mount exits with 1 and would
    // count as a failure instead of a skip.
    if (!private_mounts_possible()) GTEST_SKIP() << "no private mount namespace with bind mounts here";
    test::FreshProcessDeathTests fresh;
    EXPECT_EXIT(std::_Exit(ancestor_loop_check()), ::testing::ExitedWithCode(0), "");
}

// Compares field by field, and the name only up to its NUL, so padding and unused bytes of the
// name array do not matter.
bool same_record(const FILEFINDBUF4& a, const FILEFINDBUF4& b) {
    return a.fdateLastWrite == b.fdateLastWrite && a.ftimeLastWrite == b.ftimeLastWrite && a.cbFile == b.cbFile &&
           a.attrFile == b.attrFile && a.cbList == b.cbList && a.cchName == b.cchName &&
           std::strcmp(a.achName, b.achName) == 0;
}

// A walk given a reader reads through it alone: values the host cannot
// produce come through whole, in the order of names, and nothing of the
// host's file system is read meanwhile.
TEST_F(HostSearch, WalkReadsThroughTheReaderItIsGiven) {
    tree.file("real_item");
    // Month 15, odd list sizes, every bit.
    const std::vector<test::FakeDirectory> table = {
        {"fake\\one",
         {test::search_result("zeta", 0x37, 1ULL << 40, 7, 0xFFFF, 0xFFFF),
          test::search_result("Alpha", FILE_DIRECTORY, 0, 4, packed_date(1999, 15, 0), 0),
          test::search_result("mid", FILE_SYSTEM, 12, 1234, packed_date(2000, 2, 30), packed_time(25, 61, 62))}},
        {"fake\\two", {test::search_result("b", FILE_ARCHIVED, 3, 8, 1, 2), test::search_result("a", FILE_HIDDEN, 6, 12, 4, 5)}},
        {"fake\\empty", {}},
    };
    const test::FakeReader reader(table);
    {
        HostWalk walk(nullptr, nullptr, reader);
        for (const test::FakeDirectory& fake : table) {
            std::vector<FILEFINDBUF4> expected = fake.items;
            std::sort(expected.begin(), expected.end(), [](const FILEFINDBUF4& a, const FILEFINDBUF4& b) {
                return std::strcmp(a.achName, b.achName) < 0;
            });
            const Listing listing = search("C:\\" + fake.path + "\\*.*", walk.handle());
            if (fake.items.empty()) {
                EXPECT_NE(listing.first, NO_ERROR) << fake.path;
            } else {
                EXPECT_EQ(listing.first, NO_ERROR) << fake.path;
                EXPECT_EQ(listing.last, ERROR_NO_MORE_FILES) << fake.path;
            }
            ASSERT_EQ(listing.items.size(), expected.size()) << fake.path;
            for (std::size_t i = 0; i < expected.size(); ++i)
                EXPECT_TRUE(same_record(listing.items[i], expected[i])) << fake.path << " item " << i;
            walk.leave();
        }
        EXPECT_NE(search(system_path(root) + "\\*.*", walk.handle()).first, NO_ERROR);  // not in the table
        walk.leave();
        EXPECT_NE(search("C:\\fake\\three\\*.*", walk.handle()).first, NO_ERROR);
        walk.leave();
    }
    EXPECT_EQ(names_without_dots(search(system_path(root) + "\\*.*")), std::vector<std::string>{"real_item"});
}

// Reads the host's directories and tells which children were opened.
class OpeningReader final : public test::ForwardingReader {
public:
    OpeningReader() : ForwardingReader(host_directory_reader()) {}
    int open_child(int parent, const char* name) const override {
        const int fd = inner().open_child(parent, name);
        const int error = errno;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            opened_.insert(name);
        }
        changed_.notify_all();
        errno = error;
        return fd;
    }

    bool opened(const std::string& name) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return opened_.count(name) != 0;
    }
    // Returns at once when the name was noted before the call, and false when the limit passes
    // first. The condition is tested under the lock, so an open between the test and the wait is
    // not missed.
    bool wait_opened(const std::string& name, std::chrono::seconds limit) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return opened_.count(name) != 0; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::set<std::string> opened_;
};

// While the run waits for a key, the walk goes on reading ahead: a chain of
// directories, each known only once the one above it has been read, is
// read to its end with nothing but the wait going on; and the walk then
// lists each of them as it is.
TEST_F(HostSearch, ReadsAheadWhileWaitingForAKey) {
    if (host_walk_threads(k_walk_tuning).start < 2) GTEST_SKIP() << "one thread: nothing is read ahead";
    const std::vector<std::string> chain = {"a", "b", "c", "d", "e"};
    std::string path = "top";
    tree.dir(path);
    for (const std::string& name : chain) {
        path += "/" + name;
        tree.dir(path);
        tree.file(path + "/in_" + name);
    }
    const OpeningReader reader;
    int keys[2];
    ASSERT_EQ(::pipe(keys), 0);
    {
        HostWalk walk(nullptr, nullptr, reader);
        std::string text = system_path(root + "/top");
        ASSERT_EQ(search_entered(text + "\\*.*", walk.handle()).first, NO_ERROR);
        // The key comes once the chain's end was opened, or after a while.
        std::thread user([&] {
            reader.wait_opened(chain.back(), std::chrono::seconds(20));
            EXPECT_EQ(::write(keys[1], "y", 1), 1);
        });
        EXPECT_TRUE(walk.wait_readable(keys[0]));
        user.join();
        EXPECT_TRUE(reader.opened(chain.back())) << "reading ahead stopped while the key was waited for";
        for (const std::string& name : chain) {
            walk.enter_next();
            text += "\\" + name;
            const Listing listing = search_entered(text + "\\*.*", walk.handle());
            std::vector<std::string> expected = {"in_" + name};
            if (name != chain.back()) expected.insert(expected.begin(), *(std::find(chain.begin(), chain.end(), name) + 1));
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(names_without_dots(listing), expected) << name;
        }
        for (std::size_t k = 0; k <= chain.size(); ++k) walk.leave();
    }
    ::close(keys[0]);
    ::close(keys[1]);
}

// The kernel's descriptor table, in slots: FDSize in /proc/self/status.
int descriptor_table_slots() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("FDSize:", 0) == 0) return std::atoi(line.c_str() + 7);
    }
    return -1;
}

// The exit status of a walk that could not start from the smallest table.
constexpr int k_table_not_smallest = 77;

// A walk of root and each of its subdirectories, as the program walks, in
// a process whose table is the kernel's smallest: it is grown before the
// walk's first worker starts, and never again while they run.
int walk_from_smallest_table(const std::string& root, std::size_t subdirectories) {
    const int smallest = descriptor_table_slots();
    if (smallest < 0 || smallest > 64) return k_table_not_smallest;
    int result = 0;
    int made = 0;
    {
        HostWalk walk(nullptr, nullptr);
        made = descriptor_table_slots();
        if (made <= smallest) result = fail_in_child("the table was not grown before the walk started");
        const std::string text = system_path(root);
        const Listing top = search_entered(text + "\\*.*", walk.handle());
        const std::vector<std::string> names = names_without_dots(top);
        if (top.first != NO_ERROR || names.size() != subdirectories) result = fail_in_child("the top was not listed");
        for (const std::string& name : names) {
            walk.enter_next();
            const Listing listing = search_entered(text + "\\" + name + "\\*.*", walk.handle());
            if (listing.first != NO_ERROR || names_without_dots(listing).size() != 1)
                result = fail_in_child("a subdirectory was not listed");
            walk.leave();
        }
        walk.leave();
    }
    if (descriptor_table_slots() != made) result = fail_in_child("the table grew while the walk ran");
    return result;
}

// Started as a small program starts it, with only the standard three open
// (a new process's table has room for 64), the walk reads ahead more
// directories than that at once. A table grown while threads share it
// waits for the kernel's grace period, and every thread opening a
// directory with it.
TEST_F(HostSearch, WalkStartedWithTheSmallestDescriptorTableNeverGrowsItWhileRunning) {
    constexpr std::size_t k_subdirectories = 300;
    for (std::size_t k = 0; k < k_subdirectories; ++k) {
        const std::string name = "d" + std::to_string(1000 + k);
        tree.dir(name);
        tree.file(name + "/f");
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A fork's table has room for the highest descriptor its parent
        // holds: with only 0 to 2 left, the next one is the smallest.
        if (::syscall(SYS_close_range, 3u, ~0u, 0) != 0) {
            for (int fd = 3; fd < 65536; ++fd) ::close(fd);
        }
        const pid_t walker = fork();
        if (walker == 0) _exit(walk_from_smallest_table(root, k_subdirectories));
        int status = 0;
        while (walker > 0 && waitpid(walker, &status, 0) < 0 && errno == EINTR) {}
        _exit(walker > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 2);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == k_table_not_smallest) GTEST_SKIP() << "a new process's table is not the smallest here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
