// Whole runs of the built program over one fixture tree, compared byte for
// byte with reviewed outputs in tests/golden/. VD_UPDATE_GOLDEN=1 rewrites
// them; review every difference before committing one.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "names_fixture.h"
#include "test_support.h"

namespace {

using test::utc;

// Every test that runs the program expects its escape sequences and its
// code page 437 box; a NO_COLOR, VD_BOX or TERM=dumb in the environment of
// whoever runs the tests (an editor's build window) must not reach them.
struct WithoutUsersNoColor : ::testing::Environment {
    void SetUp() override {
        unsetenv("NO_COLOR");
        unsetenv("VD_BOX");
        const char* term = std::getenv("TERM");
        if (term != nullptr && std::string(term) == "dumb") unsetenv("TERM");
    }
};
::testing::Environment* const g_without_users_no_color =
    ::testing::AddGlobalTestEnvironment(new WithoutUsersNoColor);

// The one tree behind most runs. Its contents are part of the golden outputs: changing a size,
// name, mode or time here changes several of them at once.
struct GoldenTree {
    test::TempTree tree;
    GoldenTree() {
        const test::TempTree& t = tree;
        t.dir("tree");
        t.file("tree/README.TXT", std::string(120, 'r'));
        t.file("tree/setup.exe", std::string(12345, 'x'), 0755);
        t.file("tree/photo.jpg", std::string(2048, 'j'));
        // The same 512 bytes as makefile below, so that the run sorted by size contains a tie.
        t.file("tree/data.zip", std::string(512, 'z'));
        t.file("tree/Notes", std::string(7, 'n'));
        t.file("tree/makefile", std::string(512, 'm'));
        t.file("tree/a-rather-long-file-name-here.txt", std::string(33, 'l'));
        t.file("tree/.hidden", "h");
        t.file("tree/readonly.doc", std::string(99, 'o'), 0444);
        t.file("tree/Logo.BMP", std::string(700, 'b'));
        t.file("tree/x.tar.zip", std::string(1, 'x'));
        t.dir("tree/src");
        t.file("tree/src/main.c", std::string(4000, 'c'));
        t.file("tree/src/util.h", std::string(300, 'h'));
        t.dir("tree/src/lib");
        t.file("tree/src/lib/x.dll", std::string(65536, 'd'));
        t.dir("tree/docs");
        t.file("tree/docs/guide.txt", std::string(1500, 'g'));
        t.file("tree/docs/run.bat", std::string(20, 'b'));
        t.dir("tree/Empty");
        // The times are set after everything has been created, because making an item inside a
        // directory changes that directory's own time. The values cover edges: 1970 lies before
        // 1980, the first year a packed date can hold, and main.c and util.h differ by one second,
        // less than the two-second step of entry times.
        struct Stamp {
            const char* path;
            time_t when;
        } stamps[] = {
            {"tree/README.TXT", utc(1995, 3, 5, 14, 7, 36)},
            {"tree/setup.exe", utc(1999, 12, 31, 23, 59, 59)},
            {"tree/photo.jpg", utc(2000, 1, 1, 0, 0, 0)},
            {"tree/data.zip", utc(2021, 6, 15, 9, 5, 0)},
            {"tree/Notes", utc(1980, 1, 1, 0, 0, 0)},
            {"tree/makefile", utc(2024, 2, 29, 12, 30, 10)},
            {"tree/a-rather-long-file-name-here.txt", utc(2010, 10, 10, 10, 10, 10)},
            {"tree/.hidden", utc(1970, 1, 1, 0, 0, 0)},
            {"tree/readonly.doc", utc(2003, 7, 4, 4, 4, 4)},
            {"tree/Logo.BMP", utc(2015, 5, 5, 5, 5, 5)},
            {"tree/x.tar.zip", utc(2016, 8, 1, 18, 0, 0)},
            {"tree/src/main.c", utc(2022, 11, 30, 8, 0, 2)},
            {"tree/src/util.h", utc(2022, 11, 30, 8, 0, 3)},
            {"tree/src/lib/x.dll", utc(2001, 9, 9, 1, 46, 40)},
            {"tree/src/lib", utc(2001, 9, 9, 1, 46, 40)},
            {"tree/src", utc(2022, 12, 1, 0, 0, 0)},
            {"tree/docs/guide.txt", utc(2012, 4, 1, 7, 0, 0)},
            {"tree/docs/run.bat", utc(2012, 4, 2, 7, 0, 0)},
            {"tree/docs", utc(2012, 4, 2, 7, 0, 0)},
            {"tree/Empty", utc(1990, 1, 1, 0, 0, 0)},
            {"tree", utc(2026, 1, 1, 0, 0, 0)},
        };
        for (const Stamp& stamp : stamps) t.mtime(stamp.path, stamp.when);
    }
};

// Directory sizes come from the file system (4096 on ext4, a count of
// entries on tmpfs): the golden outputs hold @DIR in a directory line's size
// column, and a run's directory sizes are turned into it before comparing.
using DirectorySizes = std::map<std::string, uint64_t>;

// Keyed by the last part of the path, since an entry line shows the name without its directory:
// tree/src/lib is found under lib. Two directories with the same last part would share one key, so
// the names passed in have to differ.
DirectorySizes directory_sizes(const test::TempTree& tree, const std::vector<std::string>& directories) {
    DirectorySizes sizes;
    for (const std::string& directory : directories) {
        struct stat status;
        // A directory that cannot be read gets no key, and its line then keeps the plain number.
        if (::stat(tree.path(directory).c_str(), &status) == 0)
            sizes[directory.substr(directory.rfind('/') + 1)] = static_cast<uint64_t>(status.st_size);
    }
    return sizes;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    // The bound includes the end of the text, so "a\n" gives "a" and an empty last line. That
    // empty line is what lets joined() restore the final newline.
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The exact reverse of lines_of: newlines go between the lines and none is added after the last,
// so text that goes through both comes back unchanged.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i > 0 ? "\n" : "") + lines[i];
    return text;
}

// The name an entry line shows: the line before it when the name was too
// wide for the field and took a line of its own.
std::string entry_name(const std::vector<std::string>& lines, std::size_t i) {
    // Escape sequences are removed first, since they take up bytes but no columns and would shift
    // the cut at 25.
    const std::string line = test::without_escapes(lines[i]);
    // A line that starts with a blank has an empty name field, which marks the name as standing on
    // the line above.
    if (i > 0 && line.rfind(' ', 0) == 0) return test::without_escapes(lines[i - 1]);
    std::string name = line.substr(0, 25);
    // Removes the padding. For a field of blanks alone the search finds nothing, and adding 1 to
    // that result wraps to 0, so the whole field is erased.
    name.erase(name.find_last_not_of(' ') + 1);
    return name;
}

constexpr std::size_t k_size_field_end = 37;  // name field 25, size field 12

// Where the size column of a line holds the size of the directory the line
// names, it holds @DIR instead.
std::string with_directory_placeholders(const std::string& out, const DirectorySizes& sizes) {
    std::vector<std::string> lines = lines_of(out);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto found = sizes.find(entry_name(lines, i));
        if (found == sizes.end()) continue;
        // The blanks on both sides keep the number from matching as part of a longer one, such as
        // 4096 inside 14096.
        const std::string field = " " + std::to_string(found->second) + " ";
        // The colour sequence at the start of a line is five bytes long and moves the columns by
        // that much. In output without colours the shift is 0.
        const std::size_t offset = lines[i].rfind("\x1b[36m", 0) == 0 ? 5 : 0;
        // The added 1 allows for the blank after the number. For 4096 the field has six characters
        // and starts at 37 - 6 + 1 = 32: a blank, the digits at 33 to 36, and the blank at 37.
        const std::size_t at = offset + k_size_field_end - field.size() + 1;
        if (lines[i].compare(at, field.size(), field) != 0) continue;
        std::string placeholder = "@DIR";
        // Pads to the full twelve columns, eight blanks and then @DIR, so a size of 60 and one of
        // 4096 leave the same line.
        placeholder.insert(0, 12 - placeholder.size(), ' ');
        lines[i].replace(offset + k_size_field_end - 12, 12, placeholder);
    }
    return joined(lines);
}

std::string golden_path(const std::string& name) { return std::string(VD_SOURCE_DIR) + "/tests/golden/" + name; }

// Directory sizes are replaced before the text is either stored or compared, so the golden files
// hold the placeholders too. The caller replaces the path beforehand where the output shows one.
void expect_golden(const std::string& name, const std::string& out, const DirectorySizes& sizes = {}) {
    const std::string actual = with_directory_placeholders(out, sizes);
    // Being set is enough: an empty value or 0 also rewrites the file. Nothing is compared in that
    // case.
    if (std::getenv("VD_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(golden_path(name), std::ios::binary) << actual;
        return;
    }
    const std::string expected = test::source_file("tests/golden/" + name);
    // An empty file counts as missing, so an output that is rightly empty cannot be kept as a
    // golden file.
    ASSERT_FALSE(expected.empty()) << "missing golden file " << name;
    EXPECT_EQ(actual, expected) << "output differs from tests/golden/" << name;
}

// The fixture's place differs per run: its system path becomes @CWD@.
std::string with_placeholder(std::string out, const std::string& host_directory) {
    std::string path = "C:" + host_directory;
    for (char& c : path) if (c == '/') c = '\\';
    // The search goes on from the place just replaced. This ends because the path starts with
    // "C:", which does not occur in the placeholder.
    for (std::size_t at = out.find(path); at != std::string::npos; at = out.find(path, at))
        out.replace(at, path.size(), "@CWD@");
    return out;
}

// One run: the arguments, and the name of the file in tests/golden/ that holds its output.
struct GoldenCase {
    const char* file;
    std::vector<std::string> arguments;
};

// Used by two tests, with and without colours. The second demands an escape sequence in each
// golden file, so a run whose output has none does not belong in this table.
const GoldenCase golden_cases[] = {
    {"plain.out", {"-p", "tree"}},
    {"brief.out", {"-p", "-b", "tree"}},
    {"recurse.out", {"-r", "tree"}},
    {"recurse_brief_time.out", {"-rbstp", "tree\\"}},
    {"unsorted.out", {"-p", "-sn", "tree"}},
    {"time.out", {"-p", "-st", "tree"}},
    {"size.out", {"-p", "-ss", "tree"}},
    {"extension.out", {"-p", "-sx", "tree"}},
    {"programs.out", {"-pr", "-x", "tree"}},
    {"graphics.out", {"-p", "-g", "tree"}},
    {"archives.out", {"-p", "-a", "tree"}},
    {"text.out", {"-p", "-t", "tree"}},
    {"class_and_pattern.out", {"-p", "-x", "tree", "*.txt", "setup*"}},
    {"pattern_only.out", {"-p", "-u", "tree"}},
    {"two_patterns.out", {"-pr", "tree", "*.c", "*.h"}},
    {"upper_case_pattern.out", {"-p", "tree", "README.TXT", "*.BAT"}},
    {"not_a_directory.out", {"-p", "nothing"}},
    {"help.out", {"-?"}},
    {"help_late.out", {"-p", "tree", "-r?"}},
};

// Lists the directories that GoldenTree makes. One added there must be added here as well, or its
// size reaches the golden output as a plain number that differs between file systems.
DirectorySizes directory_sizes(const GoldenTree& fixture) {
    return directory_sizes(fixture.tree, {"tree", "tree/src", "tree/src/lib", "tree/docs", "tree/Empty"});
}

// Sets or, with nullptr, unsets an environment variable for the runs this
// process starts, while it lives.
struct ScopedEnvironment {
    std::string name;
    // Tells a variable that was not set from one that was set but empty; the two have to be
    // restored differently.
    bool had = false;
    std::string old;
    // The old value is copied into a string before the change, because the pointer from getenv may
    // no longer be good after setenv or unsetenv.
    ScopedEnvironment(const char* variable, const char* value) : name(variable) {
        const char* current = std::getenv(variable);
        had = current != nullptr;
        if (had) old = current;
        if (value != nullptr)
            setenv(variable, value, 1);
        else
            unsetenv(variable);
    }
    ~ScopedEnvironment() {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    // A copy would restore the variable a second time, at the end of its own life and perhaps in
    // the middle of another run.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
};

// One tree serves all the rows, and its directory sizes are read once, after it is complete. The
// runs start in the tree's root, so "tree" is a relative argument. Status 0 and an empty error
// output are expected of each row, the help request and the argument that is no directory
// included.
TEST(Golden, Runs) {
    ScopedEnvironment colour("NO_COLOR", nullptr);
    GoldenTree fixture;
    const DirectorySizes sizes = directory_sizes(fixture);
    for (const GoldenCase& c : golden_cases) {
        test::RunResult result = test::run_vd(c.arguments, fixture.tree.root);
        EXPECT_EQ(result.status, 0) << c.file;
        EXPECT_EQ(result.err, "") << c.file;
        expect_golden(c.file, with_placeholder(result.out, fixture.tree.root), sizes);
    }
}

TEST(Golden, NoArgumentsListTheCurrentDirectory) {
    ScopedEnvironment colour("NO_COLOR", nullptr);
    GoldenTree fixture;
    test::RunResult result = test::run_vd({}, fixture.tree.path("tree"));
    EXPECT_EQ(result.status, 0);
    // The listed directory itself is replaced here, not the fixture's root: with the root the
    // heading would read @CWD@\tree.
    std::string out = with_placeholder(result.out, fixture.tree.path("tree"));
    // Checked ahead of the golden comparison, so that a rewrite cannot store an output that still
    // holds this run's own path.
    ASSERT_NE(out.find("[ @CWD@ ]"), std::string::npos) << out;
    expect_golden("no_arguments.out", out, directory_sizes(fixture));
}

TEST(Golden, NamesBeyondAsciiThroughAPipe) {
    // Redirected output keeps every byte of a name and the byte layout.
    ScopedEnvironment colour("NO_COLOR", nullptr);
    test::TempTree tree;
    test::make_names_tree(tree);
    // The directory is given with its parent so that stat finds it, while the key is the part
    // after the slash, as the output shows it.
    const DirectorySizes sizes = directory_sizes(tree, {"names/" + test::wide_directory_name()});
    const GoldenCase cases[] = {
        {"names.out", {"-p", "names"}},
        {"names_recurse.out", {"-pr", "names"}},
    };
    for (const GoldenCase& c : cases) {
        test::RunResult result = test::run_vd(c.arguments, tree.root);
        EXPECT_EQ(result.status, 0) << c.file;
        EXPECT_EQ(result.err, "") << c.file;
        expect_golden(c.file, result.out, sizes);
    }
}

struct ColourCase {
    const char* variable;
    const char* value;
    bool off;  // no escape sequence
};

TEST(Golden, NoColorAndDumbTerminalLeaveOutTheEscapeSequencesAndNothingElse) {
    GoldenTree fixture;
    const DirectorySizes sizes = directory_sizes(fixture);
    const ColourCase cases[] = {
        {"NO_COLOR", "1", true},      {"NO_COLOR", "", false},  // set but empty: as if not set
        {"NO_COLOR", "yes please", true},
        {"TERM", "dumb", true},       {"TERM", "xterm", false}, {"TERM", "", false},
        {"TERM", "dumber", false},
    };
    for (const ColourCase& c : cases) {
        ScopedEnvironment colour(c.variable, c.value);
        for (const GoldenCase& g : golden_cases) {
            SCOPED_TRACE(std::string(g.file) + " with " + c.variable + "='" + c.value + "'");
            test::RunResult result = test::run_vd(g.arguments, fixture.tree.root);
            EXPECT_EQ(result.status, 0);
            const std::string expected = test::source_file(std::string("tests/golden/") + g.file);
            ASSERT_NE(expected.find('\x1b'), std::string::npos);
            std::string out = with_directory_placeholders(with_placeholder(result.out, fixture.tree.root), sizes);
            if (c.off) {
                EXPECT_EQ(out.find('\x1b'), std::string::npos);
                EXPECT_EQ(out, test::without_escapes(expected));
            } else {
                EXPECT_EQ(out, expected);
            }
        }
    }
}

// A run with the reason for its expected output, which goes into the trace and so appears beside a
// failure.
struct LongOptionCase {
    const char* file;
    std::vector<std::string> arguments;
    const char* why;
};

// The long forms must match exactly, case included. Anything else goes through the letter scan: in
// --helpp the p turns pausing off, which gives the output of "-p tree", and in --VERSION the R
// asks for recursion, as in "-r tree".
TEST(Golden, HelpAndVersionAsLongOptions) {
    ScopedEnvironment colour("NO_COLOR", nullptr);
    GoldenTree fixture;
    const DirectorySizes sizes = directory_sizes(fixture);
    const LongOptionCase cases[] = {
        {"help.out", {"--help"}, "the same as -?"},
        {"help.out", {"-p", "tree", "--help"}, "anywhere among the arguments"},
        {"help.out", {"-?", "--version"}, "the first request decides"},
        {"version.out", {"--version"}, "one line"},
        {"version.out", {"tree", "--version", "-?"}, "the first request decides"},
        {"version.out", {"--version", "--help"}, "the first request decides"},
        // Only the exact arguments are new; the rest is the letter scan.
        {"plain.out", {"--helpp", "tree"}, "h, e, l, p, p: no pause"},
        {"recurse.out", {"--VERSION", "tree"}, "v, e, r, s, i, o, n: recurse"},
        {"recurse.out", {"--version-", "tree"}, "v, e, r, s, i, o, n: recurse"},
    };
    for (const LongOptionCase& c : cases) {
        std::string joined;
        for (const std::string& argument : c.arguments) joined += argument + " ";
        SCOPED_TRACE(joined + "(" + c.why + ")");
        test::RunResult result = test::run_vd(c.arguments, fixture.tree.root);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        // Several rows share one file. In a rewrite each of them writes it and the last one stays,
        // so an ordinary run is needed afterwards to show that they agree.
        expect_golden(c.file, with_placeholder(result.out, fixture.tree.root), sizes);
    }
    // Fixes the text itself, one line with one newline. It is checked after a rewrite as well, so
    // a changed version line cannot slip in with updated outputs.
    EXPECT_EQ(test::source_file("tests/golden/version.out"), "vd 0.91\n");
}

struct ThreadsCase {
    const char* value;
    const char* says;  // what the warning says is used instead; "" for none
};

TEST(Golden, VdThreadsThatCannotBeTakenIsReportedAndTheListingStays) {
    GoldenTree fixture;
    const DirectorySizes sizes = directory_sizes(fixture);
    const ThreadsCase cases[] = {
        {"abc", "using the default"}, {"0", "using the default"},  {"-1", "using the default"},
        {"4x", "using the default"},  {"1000", "using 64 threads"}, {"99999999999999999999", "using 64 threads"},
        {" 4", ""}, {"1", ""}, {"64", ""}, {"", ""},
    };
    for (const ThreadsCase& c : cases) {
        SCOPED_TRACE(std::string("VD_THREADS='") + c.value + "'");
        ScopedEnvironment threads("VD_THREADS", c.value);
        test::RunResult result = test::run_vd({"-r", "tree"}, fixture.tree.root);
        EXPECT_EQ(result.status, 0);
        expect_golden("recurse.out", with_placeholder(result.out, fixture.tree.root), sizes);
        if (c.says[0] == '\0') {
            EXPECT_EQ(result.err, "");
            continue;
        }
        // One line, naming the value and what is used instead.
        EXPECT_EQ(result.err.rfind(std::string("vd: VD_THREADS=") + c.value + " is ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    }
}

// A tree of a few thousand directories, listed and searched on one thread,
// on the default count and on 64: the same bytes every time, whatever the
// threads read ahead and in what order they finish.
TEST(Golden, AnyCountOfThreadsListsTheSameBytes) {
    test::TempTree t;
    t.dir("g");
    for (int a = 0; a < 40; ++a) {
        const std::string top = "g/a" + std::to_string(100 + a);
        t.dir(top);
        for (int b = 0; b < 60; ++b) {
            const std::string sub = top + "/b" + std::to_string(100 + b);
            t.dir(sub);
            if (b % 3 == 0) t.file(sub + "/x" + std::to_string(b) + ".txt", std::string(static_cast<std::size_t>(b), 'x'));
        }
        for (int f = 0; f < 20; ++f) t.file(top + "/f" + std::to_string(f) + (f % 2 ? ".conf" : ".c"));
    }
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"-p", "-r", "g"}, {"-p", "-r", "-u", "g", "*.conf"}, {"-p", "-r", "-ss", "g"}}) {
        std::vector<std::string> outputs;
        for (const char* threads : std::vector<const char*>{"1", nullptr, "64"}) {
            ScopedEnvironment count("VD_THREADS", threads);
            const test::RunResult result = test::run_vd(arguments, t.root);
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.err, "");
            outputs.push_back(result.out);
        }
        EXPECT_GT(test::count_of(outputs[0], "\\b1"), 40u * 60 - 1) << arguments.back();
        EXPECT_EQ(outputs[1], outputs[0]) << "the default against one thread: " << arguments.back();
        EXPECT_EQ(outputs[2], outputs[0]) << "64 threads against one: " << arguments.back();
    }
}

}  // namespace
