// Arguments to run state: options, the directory test, specifications.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "driver/command_line.h"
#include "driver/run_state.h"
#include "list/list_store.h"
#include "platform/host.h"
#include "test_support.h"

namespace {

// The current directory in the system's syntax, such as C:\home\ann.
std::string system_cwd() {
    // The host path from getcwd gets the drive prefix first and has its separators turned last, so
    // /home/ann becomes C:/home/ann and then C:\home\ann. If getcwd fails the result is empty,
    // which no expected path equals.
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return "";
    std::string text = "C:" + std::string(buffer);
    if (text == "C:/") return "C:\\";
    for (char& c : text) if (c == '/') c = '\\';
    return text;
}

// What one call of parse_command_line left behind, copied out of the RunState and the globals so
// that a test can compare it after both are gone or reset.
struct Parsed {
    bool result;
    std::string path;
    int sort_key;
    uint32_t class_mask;
    int recurse;
    int brief;
    int pause;
    std::vector<std::string> patterns;
};

// Runs the parser on a fresh RunState. The arguments are taken by value because argv needs
// pointers to writable characters, and the table a case comes from must stay as it is.
Parsed parse(std::vector<std::string> arguments) {
    RunState state;
    // A marker, so that a directory argument naming the start is still seen.
    state.path = "(start)";
    // The pointers lead into the strings' own buffers, so neither the strings nor their vector may
    // be resized before the parser returns. No null pointer is added at the end: the parser gets
    // the exact count instead.
    std::vector<char*> argv;
    std::string program = "vd";
    argv.push_back(program.data());
    for (std::string& argument : arguments) argv.push_back(argument.data());
    Parsed parsed;
    parsed.result = parse_command_line(state, static_cast<int>(argv.size()), argv.data());
    parsed.path = state.path;
    parsed.sort_key = state.sort_key;
    parsed.class_mask = state.class_mask;
    parsed.recurse = state.recurse;
    parsed.brief = g_brief;
    parsed.pause = g_pause;
    // l_next is given just the handle, so the list itself keeps the position that l_head starts.
    // The texts are copied into strings here, while the state still lives.
    for (void* p = l_head(state.pattern_list); p != nullptr; p = l_next(state.pattern_list))
        parsed.patterns.push_back(static_cast<const char*>(p));
    // Pause and brief are globals that outlast the RunState. Without this reset, the case "-p"
    // would leave pause at 0 and the next case, which expects 1, would fail.
    g_pause = 1;
    g_brief = 0;
    return parsed;
}

// Expects a new RunState to start in the current directory and an empty argument list to leave the
// path alone. The mask 128 stands when neither a class letter nor a specification was given.
TEST(CommandLine, NoArgumentsKeepDefaults) {
    RunState fresh;
    EXPECT_EQ(fresh.path, system_cwd());
    Parsed p = parse({});
    EXPECT_TRUE(p.result);
    EXPECT_EQ(p.path, "(start)");
    EXPECT_EQ(p.sort_key, SORT_NAME);
    EXPECT_EQ(p.class_mask, 128u);
    EXPECT_EQ(p.recurse, 0);
    EXPECT_EQ(p.brief, 0);
    EXPECT_EQ(p.pause, 1);
    EXPECT_TRUE(p.patterns.empty());
}

// Class letters add their bits across arguments: x is 1, g 2, a 4, t 8 and u 64, so "-xgat" gives
// 15 and "-x -a" gives 5. An s pairs with the letter after it, and the last pair of an argument
// decides: in "-ssn" that is "sn", hence no sorting. Letters after the pair still count, as b does
// in "-stb", and unknown ones are passed over. A help request ends the scan with false and mask 0,
// but arguments before it have already taken effect.
TEST(CommandLine, OptionScan) {
    struct Case {
        std::vector<std::string> arguments;
        bool result;
        int sort_key;
        uint32_t class_mask;
        int recurse, brief, pause;
    } cases[] = {
        {{"-sn"}, true, SORT_NONE, 128, 0, 0, 1},
        {{"-st"}, true, SORT_TIME, 128, 0, 0, 1},   // the t of the pair is not a class letter
        {{"-stt"}, true, SORT_TIME, 8, 0, 0, 1},
        {{"-ss"}, true, SORT_SIZE, 128, 0, 0, 1},
        {{"-sx"}, true, SORT_EXTENSION, 128, 0, 0, 1},
        {{"-bst"}, true, SORT_TIME, 128, 0, 0, 1},  // letters before the last pair are not seen
        {{"-stb"}, true, SORT_TIME, 128, 0, 1, 1},
        {{"-b", "-st"}, true, SORT_TIME, 128, 0, 1, 1},
        {{"-sxst"}, true, SORT_TIME, 128, 0, 0, 1},
        {{"-stsx"}, true, SORT_EXTENSION, 128, 0, 0, 1},
        {{"-ssn"}, true, SORT_NONE, 128, 0, 0, 1},
        {{"-st", "-sx"}, true, SORT_EXTENSION, 128, 0, 0, 1},
        {{"-b"}, true, SORT_NAME, 128, 0, 1, 1},
        {{"-B"}, true, SORT_NAME, 128, 0, 1, 1},
        {{"-r"}, true, SORT_NAME, 128, 1, 0, 1},
        {{"-R"}, true, SORT_NAME, 128, 1, 0, 1},
        {{"-p"}, true, SORT_NAME, 128, 0, 0, 0},
        {{"-SX"}, true, SORT_EXTENSION, 128, 0, 0, 1},
        {{"-x"}, true, SORT_NAME, 1, 0, 0, 1},
        {{"-g"}, true, SORT_NAME, 2, 0, 0, 1},
        {{"-a"}, true, SORT_NAME, 4, 0, 0, 1},
        {{"-t"}, true, SORT_NAME, 8, 0, 0, 1},
        {{"-u"}, true, SORT_NAME, 64, 0, 0, 1},
        {{"-xgat"}, true, SORT_NAME, 15, 0, 0, 1},
        {{"-x", "-a"}, true, SORT_NAME, 5, 0, 0, 1},
        {{"-stpr"}, true, SORT_TIME, 128, 1, 0, 0},
        {{"-bzq"}, true, SORT_NAME, 128, 0, 1, 1},
        {{"-"}, true, SORT_NAME, 128, 0, 0, 1},
        {{"-?"}, false, SORT_NAME, 0, 0, 0, 1},
        {{"-p?"}, false, SORT_NAME, 0, 0, 0, 1},   // nothing of a help argument applies
        {{"-b", "-?", "-r"}, false, SORT_NAME, 0, 0, 1, 1},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.arguments);
        // The label shows at most two arguments, and it reads the first without a check, so each
        // row needs at least one.
        std::string label = c.arguments[0] + (c.arguments.size() > 1 ? " " + c.arguments[1] : "");
        EXPECT_EQ(p.result, c.result) << label;
        EXPECT_EQ(p.sort_key, c.sort_key) << label;
        EXPECT_EQ(p.class_mask, c.class_mask) << label;
        EXPECT_EQ(p.recurse, c.recurse) << label;
        EXPECT_EQ(p.brief, c.brief) << label;
        EXPECT_EQ(p.pause, c.pause) << label;
    }
}

// The text is changed in place and keeps its length; a question mark at the very end is replaced
// too, and other signs such as the exclamation mark stay.
TEST(CommandLine, QuestionMarksToBlanks) {
    std::string text = "os!2?2.0?Desktop?";
    question_marks_to_blanks(text);
    EXPECT_EQ(text, "os!2 2.0 Desktop ");
}

// Directory arguments against a real tree, run from its root.
struct DirectoryArguments : ::testing::Test {
    test::TempTree tree;
    std::string saved;
    // The current directory belongs to the whole process, so it is saved before the move into the
    // tree. The relative arguments of the table resolve against the tree's root.
    void SetUp() override {
        char buffer[4096];
        ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
        saved = buffer;
        tree.dir("sub");
        tree.dir("sub/deep");
        tree.dir("my dir");
        tree.file("file.txt");
        ASSERT_EQ(::chdir(tree.root.c_str()), 0);
    }
    // Runs before the tree member is destroyed, so the process has left the directory by then and
    // later tests start where this one did.
    void TearDown() override {
        if (::chdir(saved.c_str()) != 0) ADD_FAILURE() << "cannot return to " << saved;
    }
    static std::string system_path(const std::string& host) {
        std::string text = "C:" + host;
        for (char& c : text) if (c == '/') c = '\\';
        return text;
    }
};

// One closing separator is dropped, so "sub\\" with two keeps one. The first argument may name a
// directory; once a path or a specification is taken, later arguments are specifications even if
// they name directories, as in "sub sub". Specifications add 64 to the mask: with -x that makes
// 65. A question mark becomes a blank in a directory's name but stays in a specification.
TEST_F(DirectoryArguments, Table) {
    // Also the value the current directory is compared with after each row, which needs tree.root
    // spelled as getcwd spells it, without symbolic links.
    std::string root = system_path(tree.root);
    struct Case {
        std::vector<std::string> arguments;
        std::string path;
        uint32_t class_mask;
        std::vector<std::string> patterns;
    } cases[] = {
        {{"sub"}, "sub", 128, {}},
        {{"sub\\"}, "sub", 128, {}},
        {{"sub/"}, "sub", 128, {}},
        {{"sub\\\\"}, "sub\\", 128, {}},
        {{"sub\\deep"}, "sub\\deep", 128, {}},
        {{"sub/deep"}, "sub/deep", 128, {}},
        {{root}, root, 128, {}},
        {{root + "\\"}, root, 128, {}},
        {{tree.root}, tree.root, 128, {}},
        {{tree.root + "/sub/"}, tree.root + "/sub", 128, {}},
        {{"c:"}, "c:\\", 128, {}},
        {{"C:"}, "C:\\", 128, {}},
        {{"c:\\"}, "c:\\", 128, {}},
        {{"C:sub"}, "C:sub", 128, {}},
        {{"my?dir"}, "my dir", 128, {}},
        {{"\\"}, "", 128, {}},
        {{"/"}, "", 128, {}},
        // Empty as typed names no directory: a specification matching nothing.
        {{""}, "(start)", 64, {""}},
        {{"d:"}, "(start)", 64, {"d:"}},
        {{"d:\\"}, "(start)", 64, {"d:\\"}},
        {{"file.txt"}, "(start)", 64, {"file.txt"}},
        {{"nothing?here"}, "(start)", 64, {"nothing?here"}},
        {{"*.bat"}, "(start)", 64, {"*.bat"}},
        {{"*.exe", "sub"}, "(start)", 64, {"*.exe", "sub"}},
        {{"sub", "sub"}, "sub", 64, {"sub"}},
        {{"-x", "sub", "*.TXT", "-r"}, "sub", 65, {"*.TXT"}},
        {{"-u"}, "(start)", 64, {}},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.arguments);
        std::string label = c.arguments[0];
        EXPECT_TRUE(p.result) << label;
        EXPECT_EQ(p.path, c.path) << label;
        EXPECT_EQ(p.class_mask, c.class_mask) << label;
        EXPECT_EQ(p.patterns, c.patterns) << label;
        EXPECT_EQ(system_cwd(), root) << "the directory test must leave the current directory: " << label;
    }
}

// The way back after the directory test must not depend on spelling the
// current directory in the system's syntax, where a backslash separates.
TEST(DirectoryArgumentsFromOddPlaces, CurrentDirectoryWithBackslashIsKept) {
    test::TempTree tree;
    // To the host a backslash is an ordinary character, so this is one directory named odd\name,
    // not two levels.
    tree.dir("odd\\name");
    tree.dir("odd\\name/alpha");
    char before[4096];
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    const std::string odd = tree.path("odd\\name");
    ASSERT_EQ(::chdir(odd.c_str()), 0);
    Parsed p = parse({"alpha", "*.txt"});
    char after[4096];
    // The outcome is kept rather than asserted at once: a failed ASSERT returns from the test, and
    // the process would stay in the odd directory for the tests after it.
    const bool known = ::getcwd(after, sizeof after) != nullptr;
    ASSERT_EQ(::chdir(before), 0);
    ASSERT_TRUE(known);
    EXPECT_EQ(std::string(after), odd);
    EXPECT_EQ(p.path, "alpha");
    EXPECT_EQ(p.patterns, std::vector<std::string>{"*.txt"});
}

}  // namespace
