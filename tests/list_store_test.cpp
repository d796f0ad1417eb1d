// The list store: handles, every operation's result and cursor move, invalid
// handles, handle exhaustion, and lists of directory size.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <malloc.h>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "list/list_store.h"
#include "screen/list_error_output.h"
#include "screen/output_settings.h"
#include "test_support.h"

namespace {

// Frees every list the store has set up: all 50 handles are free again.
void free_every_list() {
    for (int handle = 0; handle < L_MAX_HANDLES; ++handle) l_free(handle);
}

// Every test starts with all 50 handles free, the store's messages going
// to the output stream as the program sends them.
struct ListStore : ::testing::Test {
    ListErrorWriter replaced{};
    void SetUp() override {
        free_every_list();
        replaced = l_set_error_writer(out_list_error_writer());
    }
    void TearDown() override {
        free_every_list();
        l_set_error_writer(replaced);
    }
};

// A block from the same heap as the store's, holding its own name.
void* named_block(const std::string& name) {
    void* block = std::malloc(name.size() + 1);
    std::memcpy(block, name.c_str(), name.size() + 1);
    return block;
}

std::string name_of(const void* payload) {
    return payload == nullptr ? "null" : static_cast<const char*>(payload);
}

// Written through out arguments nowhere; lets a test see that an operation
// left its out argument alone.
char g_untouched[] = "untouched";

// Runs a small command language over the store, so that the cases below
// read as tables: each payload is a string holding its element's one-letter
// name, and "?" names a block that no list holds.
struct Script {
    std::map<std::string, void*> blocks;
    void* stranger = named_block("?");

    ~Script() { std::free(stranger); }

    void* block(const std::string& name) {
        if (name == "?") return stranger;
        auto found = blocks.find(name);
        EXPECT_NE(found, blocks.end()) << "no element " << name;
        return found == blocks.end() ? nullptr : found->second;
    }

    // Builds a list by appends, e.g. "ABC".
    void fill(int handle, const std::string& names) {
        for (char name : names) run(handle, std::string("append ") + name);
    }

    std::string run(int handle, const std::string& command) {
        std::istringstream words(command);
        std::string op, a, b;
        words >> op >> a >> b;
        if (op == "head") return name_of(l_head(handle));
        if (op == "last") return name_of(l_last(handle));
        if (op == "next") return name_of(l_next(handle));
        if (op == "prev") return name_of(l_prev(handle));
        if (op == "current") return name_of(l_current(handle));
        if (op == "get") return name_of(l_get(handle, std::stoi(a)));
        if (op == "count") return std::to_string(l_count(handle));
        if (op == "empty") return std::to_string(l_empty(handle));
        if (op == "sort") return std::to_string(l_sort(handle));
        if (op == "swap") return std::to_string(l_swap(handle, std::stoi(a), std::stoi(b)));
        if (op == "find") return l_find(handle, block(a)) != 0 ? "found" : "0";
        if (op == "remove") {
            void* payload = block(a);
            int result = l_remove(handle, payload);
            if (result == 1) blocks.erase(a);
            return std::to_string(result);
        }
        if (op == "append" || op == "insert") {
            void* out = g_untouched;
            int result = op == "append" ? l_append(handle, &out, static_cast<int>(a.size() + 1))
                                        : l_insert(handle, &out, static_cast<int>(a.size() + 1), block(b));
            if (result == 1) {
                std::memcpy(out, a.c_str(), a.size() + 1);
                blocks[a] = out;
            } else {
                EXPECT_EQ(out, g_untouched) << command << " wrote through its out argument";
            }
            return std::to_string(result);
        }
        if (op == "push") {
            void* payload = named_block(a);
            int result = l_push(handle, payload);
            if (result == 1) blocks[a] = payload;
            else std::free(payload);
            return std::to_string(result);
        }
        if (op == "pop") {
            void* out = g_untouched;
            int result = l_pop(handle, &out);
            std::string shown = std::to_string(result) + " " + (out == g_untouched ? "untouched" : name_of(out));
            // The block is the caller's now; freeing it here also shows that
            // the store did not.
            if (result == 1) {
                blocks.erase(name_of(out));
                std::free(out);
            }
            return shown;
        }
        ADD_FAILURE() << "unknown command " << command;
        return "";
    }

    // The element names in order; the cursor is put back where it was.
    std::string contents(int handle) {
        int position = l_position(handle);
        std::string names;
        for (int i = 0; i < l_count(handle); ++i) names += name_of(l_get(handle, i));
        l_get(handle, position);
        return names;
    }
};

struct Step {
    const char* command;
    const char* result;
    int position;          ///< l_position afterwards
    const char* contents;  ///< the elements afterwards; nullptr: not checked
};

struct Scenario {
    const char* name;
    const char* initial;  ///< appended before the steps; the cursor stays past the end
    std::vector<Step> steps;
};

void run_scenarios(const std::vector<Scenario>& scenarios) {
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        free_every_list();
        int handle = l_gethandle();
        ASSERT_EQ(handle, 0);
        Script script;
        script.fill(handle, scenario.initial);
        for (const Step& step : scenario.steps) {
            SCOPED_TRACE(step.command);
            EXPECT_EQ(script.run(handle, step.command), step.result);
            EXPECT_EQ(l_position(handle), step.position);
            if (step.contents != nullptr) {
                EXPECT_EQ(script.contents(handle), step.contents);
            }
        }
    }
}

TEST_F(ListStore, NavigationResultsAndCursor) {
    run_scenarios({
        {"a new list's cursor is past the end until placed",
         "ABC",
         {{"current", "null", 3, "ABC"},
          {"next", "null", 3, nullptr},
          {"next", "null", 3, nullptr},
          {"prev", "C", 2, nullptr},
          {"prev", "B", 1, nullptr},
          {"prev", "A", 0, nullptr},
          {"prev", "null", 0, nullptr},
          // Our choice where the first element is under the cursor: its payload.
          {"current", "A", 0, nullptr},
          {"next", "B", 1, nullptr},
          {"current", "B", 1, nullptr},
          {"next", "C", 2, nullptr},
          {"next", "null", 2, nullptr},
          {"next", "null", 2, nullptr},
          {"current", "C", 2, "ABC"}}},
        {"head, last and positional get",
         "ABC",
         {{"last", "C", 2, nullptr},
          {"head", "A", 0, nullptr},
          {"get 1", "B", 1, nullptr},
          {"get 2", "C", 2, nullptr},
          {"get 3", "null", 3, nullptr},
          {"next", "null", 3, nullptr},
          {"prev", "C", 2, nullptr},
          {"get 1000", "null", 3, nullptr},
          {"current", "null", 3, nullptr},
          {"get -1", "A", 0, nullptr},
          {"get 2", "C", 2, nullptr},
          {"get -2147483648", "A", 0, nullptr},
          {"get 2147483647", "null", 3, nullptr},
          {"get 0", "A", 0, nullptr},
          {"count", "3", 0, nullptr},
          {"empty", "0", 0, "ABC"}}},
        {"one element is both first and last",
         "A",
         {{"next", "null", 1, nullptr},
          {"prev", "A", 0, nullptr},
          {"prev", "null", 0, nullptr},
          {"next", "null", 0, nullptr},
          {"last", "A", 0, nullptr},
          {"get 1", "null", 1, nullptr},
          {"head", "A", 0, "A"}}},
        {"find puts the cursor on the element",
         "ABC",
         {{"find C", "found", 2, nullptr},
          {"find A", "found", 0, nullptr},
          {"find B", "found", 1, nullptr},
          // Not found: the cursor stays where it was.
          {"find ?", "0", 1, nullptr},
          {"next", "C", 2, "ABC"}}},
    });
}

TEST_F(ListStore, MutationsResultsAndCursor) {
    run_scenarios({
        {"remove under the cursor moves it to the following element",
         "ABCD",
         {{"get 1", "B", 1, nullptr},
          {"remove B", "1", 1, "ACD"},
          {"current", "C", 1, nullptr},
          {"remove A", "1", 0, "CD"},
          {"current", "C", 0, nullptr},
          {"remove ?", "0", 0, "CD"},
          {"remove D", "1", 0, "C"},
          {"remove C", "1", 0, ""},
          {"next", "null", 0, nullptr},
          {"head", "null", 0, ""}}},
        {"remove of the last element under the cursor leaves it past the end",
         "ABC",
         {{"last", "C", 2, nullptr},
          {"remove C", "1", 2, "AB"},
          {"next", "null", 2, nullptr},
          {"current", "null", 2, nullptr},
          {"prev", "B", 1, nullptr},
          {"remove A", "1", 0, "B"},
          {"remove B", "1", 0, ""}}},
        {"append and insert leave the cursor on its element",
         "ABC",
         {{"get 1", "B", 1, nullptr},
          {"insert X A", "1", 2, "AXBC"},
          {"current", "B", 2, nullptr},
          {"insert Y C", "1", 2, "AXBCY"},
          {"append Z", "1", 2, "AXBCYZ"},
          {"insert W ?", "0", 2, "AXBCYZ"},
          {"insert V Z", "1", 2, "AXBCYZV"},
          {"last", "V", 6, nullptr},
          {"get 1", "X", 1, nullptr},
          {"get 4", "Y", 4, nullptr},
          {"count", "7", 4, nullptr}}},
        {"append while past the end stays past the end",
         "AB",
         {{"append C", "1", 3, "ABC"},
          {"next", "null", 3, nullptr},
          {"push P", "1", 4, "PABC"},
          {"prev", "C", 3, nullptr}}},
        {"push and pop",
         "ABC",
         {{"get 2", "C", 2, nullptr},
          {"push P", "1", 3, "PABC"},
          {"current", "C", 3, nullptr},
          {"pop", "1 P", 0, "ABC"},
          {"last", "C", 2, nullptr},
          {"pop", "1 A", 0, "BC"},
          {"pop", "1 B", 0, "C"},
          {"pop", "1 C", 0, ""},
          {"pop", "0 null", 0, ""},
          {"push Q", "1", 1, "Q"},
          {"next", "null", 1, nullptr},
          {"head", "Q", 0, "Q"}}},
        {"swap exchanges payloads and leaves the cursor on position j",
         "ABCD",
         {{"head", "A", 0, nullptr},
          {"swap 0 3", "1", 3, "DBCA"},
          {"swap 2 2", "1", 2, "DBCA"},
          {"swap 2 1", "1", 1, "DCBA"},
          {"swap 0 4", "0", 4, "DCBA"},
          {"swap 9 0", "0", 0, "DCBA"},
          {"swap -1 3", "1", 3, "ACBD"},
          {"swap 3 -5", "1", 0, "DCBA"},
          {"get 1", "C", 1, nullptr}}},
        {"sort leaves the cursor on the last element",
         "DBCA",
         {{"head", "D", 0, nullptr},
          {"sort", "1", 3, "ABCD"},
          {"head", "A", 0, nullptr},
          {"sort", "1", 3, "ABCD"}}},
        {"an emptied list behaves like a new one",
         "AB",
         {{"head", "A", 0, nullptr},
          {"pop", "1 A", 0, "B"},
          {"remove B", "1", 0, ""},
          {"append C", "1", 1, "C"},
          {"next", "null", 1, nullptr},
          {"prev", "C", 0, "C"}}},
    });
}

TEST_F(ListStore, EmptyListResults) {
    run_scenarios({{"every operation on an empty list",
                    "",
                    {{"head", "null", 0, ""},
                     {"last", "null", 0, nullptr},
                     {"next", "null", 0, nullptr},
                     {"prev", "null", 0, nullptr},
                     {"current", "null", 0, nullptr},
                     {"get 0", "null", 0, nullptr},
                     {"get -1", "null", 0, nullptr},
                     {"count", "0", 0, nullptr},
                     {"empty", "1", 0, nullptr},
                     {"find ?", "0", 0, nullptr},
                     {"remove ?", "0", 0, nullptr},
                     {"insert X ?", "0", 0, nullptr},
                     {"pop", "0 null", 0, nullptr},
                     {"swap 0 0", "0", 0, nullptr},
                     {"sort", "1", 0, ""}}}});
}

// An invalid handle answers its failure value and leaves every list alone.
TEST_F(ListStore, InvalidHandlesChangeNothing) {
    int handle = l_gethandle();
    Script script;
    script.fill(handle, "ABC");
    l_get(handle, 1);
    const Step steps[] = {
        {"head", "null", 0, ""},        {"last", "null", 0, nullptr},  {"next", "null", 0, nullptr},
        {"prev", "null", 0, nullptr},   {"current", "null", 0, nullptr}, {"get 0", "null", 0, nullptr},
        {"get -1", "null", 0, nullptr}, {"count", "0", 0, nullptr},    {"empty", "1", 0, nullptr},
        {"find A", "0", 0, nullptr},    {"remove A", "0", 0, nullptr}, {"append X", "0", 0, nullptr},
        {"insert X A", "0", 0, nullptr}, {"push X", "0", 0, nullptr},  {"pop", "0 null", 0, nullptr},
        {"swap 0 1", "0", 0, nullptr},  {"sort", "1", 0, ""},
    };
    for (int invalid : {-1, 50, 51, 1000, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(invalid);
        for (const Step& step : steps) {
            SCOPED_TRACE(step.command);
            EXPECT_EQ(script.run(invalid, step.command), step.result);
            EXPECT_EQ(l_position(invalid), step.position);
        }
        EXPECT_EQ(l_free(invalid), 0);
        EXPECT_EQ(l_valid(invalid), 0);
        EXPECT_EQ(l_current(handle), script.block("B"));
        EXPECT_EQ(l_position(handle), 1);
        EXPECT_EQ(script.contents(handle), "ABC");
    }
    // Handle 0 is still taken: the next one handed out is 1.
    EXPECT_EQ(l_gethandle(), 1);
}

TEST_F(ListStore, ValidIsTheHandleRange) {
    l_gethandle();  // sets the store up
    const struct {
        int handle, valid;
    } cases[] = {{INT_MIN, 0}, {-1, 0}, {0, 1}, {1, 1}, {25, 1}, {49, 1}, {50, 0}, {INT_MAX, 0}};
    for (const auto& c : cases) EXPECT_EQ(l_valid(c.handle), c.valid) << c.handle;
}

// The store does not track whether a handle is taken: a freed handle is a
// valid one with an empty list.
TEST_F(ListStore, FreedHandleActsOnItsEmptyList) {
    int handle = l_gethandle();
    Script script;
    script.fill(handle, "ABC");
    l_get(handle, 1);
    ASSERT_EQ(l_free(handle), 1);
    EXPECT_EQ(l_valid(handle), 1);
    for (const char* command : {"head", "last", "next", "prev", "current", "get 0"})
        EXPECT_EQ(script.run(handle, command), "null") << command;
    EXPECT_EQ(l_count(handle), 0);
    EXPECT_EQ(l_empty(handle), 1);
    EXPECT_EQ(l_position(handle), 0);
    EXPECT_EQ(l_sort(handle), 1);
    EXPECT_EQ(l_free(handle), 1);
}

TEST_F(ListStore, HandlesAreTheLowestFreeAndComeBackEmpty) {
    ASSERT_EQ(l_gethandle(), 0);
    ASSERT_EQ(l_gethandle(), 1);
    Script script;
    script.fill(0, "ABC");
    l_get(0, 1);
    EXPECT_EQ(l_free(0), 1);
    // Freeing an empty list frees its handle too.
    EXPECT_EQ(l_free(1), 1);
    EXPECT_EQ(l_gethandle(), 0);
    EXPECT_EQ(l_count(0), 0);
    EXPECT_EQ(l_empty(0), 1);
    EXPECT_EQ(l_head(0), nullptr);
    // The cursor came back past the end: after one append, next finds nothing
    // and prev finds the new element.
    script.fill(0, "D");
    EXPECT_EQ(l_position(0), 1);
    EXPECT_EQ(l_next(0), nullptr);
    EXPECT_EQ(l_prev(0), script.block("D"));
    EXPECT_EQ(l_gethandle(), 1);

    for (int expected = 2; expected < 6; ++expected) EXPECT_EQ(l_gethandle(), expected);
    EXPECT_EQ(l_free(4), 1);
    EXPECT_EQ(l_free(2), 1);
    EXPECT_EQ(l_gethandle(), 2);
    EXPECT_EQ(l_gethandle(), 4);
    EXPECT_EQ(l_gethandle(), 6);
}

TEST_F(ListStore, ExhaustionWritesTheMessageAndKeepsHandlesTaken) {
    for (int expected = 0; expected < L_MAX_HANDLES; ++expected) ASSERT_EQ(l_gethandle(), expected);
    int lines_before = g_line_count;
    {
        test::CapturedOutput output;
        EXPECT_EQ(l_gethandle(), -1);
        EXPECT_EQ(output.str(), "CRITICAL LIST ERROR [l_gethandleon handle [-1]\n");
        EXPECT_EQ(l_gethandle(), -1);
        EXPECT_EQ(output.str(),
                  "CRITICAL LIST ERROR [l_gethandleon handle [-1]\n"
                  "CRITICAL LIST ERROR [l_gethandleon handle [-1]\n");
    }
    // The message is not a paged line.
    EXPECT_EQ(g_line_count, lines_before);
    ASSERT_EQ(l_free(17), 1);
    test::CapturedOutput output;
    EXPECT_EQ(l_gethandle(), 17);
    EXPECT_EQ(l_gethandle(), -1);
    EXPECT_EQ(output.str(), "CRITICAL LIST ERROR [l_gethandleon handle [-1]\n");
}

TEST_F(ListStore, ErrorMessageNamesTheOperation) {
    const struct {
        int operation, handle;
        const char* text;
    } cases[] = {
        {0, -1, "CRITICAL LIST ERROR [l_gethandleon handle [-1]\n"},
        {1, 7, "CRITICAL LIST ERROR [l_headon handle [7]\n"},
        {2, 49, "CRITICAL LIST ERROR [l_laston handle [49]\n"},
        {1, INT_MIN, "CRITICAL LIST ERROR [l_headon handle [-2147483648]\n"},
    };
    for (const auto& c : cases) {
        test::CapturedOutput output;
        EXPECT_EQ(l_error(c.operation, c.handle), 0);
        EXPECT_EQ(output.str(), c.text);
    }
}

void keep_line(void* lines, std::string_view line) {
    static_cast<std::vector<std::string>*>(lines)->emplace_back(line);
}

// The line goes whole to the writer set, which ends it; with none set it
// goes nowhere, and the store carries on.
TEST_F(ListStore, ErrorLineGoesToTheWriterSet) {
    std::vector<std::string> lines;
    const ListErrorWriter output = l_set_error_writer({keep_line, &lines});
    EXPECT_EQ(output.write, out_list_error_writer().write);
    {
        test::CapturedOutput shown;
        EXPECT_EQ(l_error(2, 3), 0);
        EXPECT_EQ(shown.str(), "");
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"CRITICAL LIST ERROR [l_laston handle [3]"}));

    const ListErrorWriter kept = l_set_error_writer({nullptr, nullptr});
    EXPECT_EQ(kept.write, keep_line);
    EXPECT_EQ(kept.context, &lines);
    for (int expected = 0; expected < L_MAX_HANDLES; ++expected) ASSERT_EQ(l_gethandle(), expected);
    {
        test::CapturedOutput shown;
        EXPECT_EQ(l_gethandle(), -1);
        EXPECT_EQ(l_error(0, -1), 0);
        EXPECT_EQ(shown.str(), "");
    }
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(ListStore, AppendSizes) {
    int handle = l_gethandle();
    std::vector<void*> blocks;
    for (int size : {0, 0, 1, 7, 4096}) {
        void* out = nullptr;
        ASSERT_EQ(l_append(handle, &out, size), 1) << size;
        ASSERT_NE(out, nullptr);
        // Every block is an element of its own, found by its pointer.
        for (void* earlier : blocks) EXPECT_NE(out, earlier) << size;
        std::memset(out, 0x5a, static_cast<std::size_t>(size));
        blocks.push_back(out);
        EXPECT_EQ(l_last(handle), out);
    }
    for (int size : {-1, -4096, INT_MIN}) {
        void* out = g_untouched;
        EXPECT_EQ(l_append(handle, &out, size), 0) << size;
        EXPECT_EQ(out, g_untouched) << size;
        void* reference = blocks[0];
        EXPECT_EQ(l_insert(handle, &out, size, reference), 0) << size;
        EXPECT_EQ(out, g_untouched) << size;
    }
    EXPECT_EQ(l_count(handle), 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(l_get(handle, i), blocks[static_cast<std::size_t>(i)]);
    // The two zero-size blocks are told apart by remove.
    EXPECT_EQ(l_remove(handle, blocks[1]), 1);
    EXPECT_EQ(l_get(handle, 0), blocks[0]);
    EXPECT_EQ(l_get(handle, 1), blocks[2]);
    EXPECT_EQ(l_count(handle), 4);
}

TEST_F(ListStore, PopHandsTheBlockToTheCaller) {
    int handle = l_gethandle();
    void* out = nullptr;
    ASSERT_EQ(l_append(handle, &out, 16), 1);
    std::memcpy(out, "still mine", 11);
    void* popped = nullptr;
    EXPECT_EQ(l_pop(handle, &popped), 1);
    EXPECT_EQ(popped, out);
    EXPECT_EQ(l_count(handle), 0);
    EXPECT_EQ(l_empty(handle), 1);
    EXPECT_STREQ(static_cast<char*>(popped), "still mine");
    // Pushed back, it is the store's again and l_free releases it.
    EXPECT_EQ(l_push(handle, popped), 1);
    EXPECT_EQ(l_head(handle), popped);
    EXPECT_EQ(l_free(handle), 1);
}

// Blocks a list gives back may be handed out again: each one still has room
// for the size asked, a block of the caller's is never handed out, and one
// popped after its list took blocks given back is the caller's to free.
TEST_F(ListStore, BlocksGivenBackServeOnlyTheirSize) {
    const int first = l_gethandle();
    void* out = nullptr;
    for (int k = 0; k < 50; ++k) ASSERT_EQ(l_append(first, &out, 200), 1);
    // The caller's block, too small for what is asked below.
    void* own = std::malloc(1);
    ASSERT_NE(own, nullptr);
    ASSERT_EQ(l_push(first, own), 1);
    for (int k = 0; k < 50; ++k) ASSERT_EQ(l_append(first, &out, 200), 1);
    EXPECT_EQ(l_free(first), 1);

    const int second = l_gethandle();
    for (int size : {200, 24, 200, 24, 4096}) {
        for (int k = 0; k < 150; ++k) {
            ASSERT_EQ(l_append(second, &out, size), 1);
            ASSERT_GE(malloc_usable_size(out), static_cast<std::size_t>(size)) << size;
            std::memset(out, 0x5a, static_cast<std::size_t>(size));
        }
        EXPECT_EQ(l_free(second), 1);
    }
    for (int k = 0; k < 60; ++k) ASSERT_EQ(l_append(second, &out, 24), 1);
    EXPECT_EQ(l_free(second), 1);
    for (int k = 0; k < 3; ++k) ASSERT_EQ(l_append(second, &out, 24), 1);
    void* popped = nullptr;
    ASSERT_EQ(l_pop(second, &popped), 1);
    ASSERT_GE(malloc_usable_size(popped), 24u);
    std::free(popped);
    EXPECT_EQ(l_count(second), 2);
}

TEST_F(ListStore, SortOrdersByStrcmp) {
    const struct {
        std::vector<std::string> input, sorted;
    } cases[] = {
        {{"b", "B", "a"}, {"B", "a", "b"}},
        {{"a", "A", "_", "Z", "z"}, {"A", "Z", "_", "a", "z"}},
        {{"ab", "a", ""}, {"", "a", "ab"}},
        // Bytes compare as unsigned values.
        {{"\xe9t\xe9", "zz", "Ab"}, {"Ab", "zz", "\xe9t\xe9"}},
        {{"x"}, {"x"}},
        {{"e", "d", "c", "b", "a"}, {"a", "b", "c", "d", "e"}},
        {{"a", "b", "c"}, {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        free_every_list();
        int handle = l_gethandle();
        for (const std::string& text : c.input) {
            void* out = nullptr;
            ASSERT_EQ(l_append(handle, &out, static_cast<int>(text.size() + 1)), 1);
            std::memcpy(out, text.c_str(), text.size() + 1);
        }
        EXPECT_EQ(l_sort(handle), 1);
        std::vector<std::string> got;
        for (int i = 0; i < l_count(handle); ++i) got.push_back(name_of(l_get(handle, i)));
        EXPECT_EQ(got, c.sorted) << c.sorted.front();
    }
}

TEST_F(ListStore, SortKeepsEqualStringsInOrder) {
    int handle = l_gethandle();
    void* first_k = named_block("k");
    void* a = named_block("a");
    void* second_k = named_block("k");
    void* b = named_block("b");
    for (void* block : {b, second_k, a, first_k}) l_push(handle, block);
    EXPECT_EQ(l_sort(handle), 1);
    EXPECT_EQ(l_get(handle, 0), a);
    EXPECT_EQ(l_get(handle, 1), b);
    EXPECT_EQ(l_get(handle, 2), first_k);
    EXPECT_EQ(l_get(handle, 3), second_k);
}

TEST_F(ListStore, SortStopsAtANullPayload) {
    int handle = l_gethandle();
    // b, a, null: the first pass exchanges b and a, then meets the null.
    ASSERT_EQ(l_push(handle, nullptr), 1);
    ASSERT_EQ(l_push(handle, named_block("a")), 1);
    ASSERT_EQ(l_push(handle, named_block("b")), 1);
    EXPECT_EQ(l_sort(handle), 0);
    EXPECT_EQ(name_of(l_get(handle, 0)), "a");
    EXPECT_EQ(name_of(l_get(handle, 1)), "b");
    EXPECT_EQ(l_get(handle, 2), nullptr);
    EXPECT_EQ(l_position(handle), 2);
    EXPECT_EQ(l_count(handle), 3);
    EXPECT_EQ(l_swap(handle, 0, 2), 0);
    EXPECT_EQ(name_of(l_get(handle, 0)), "a");
}

// A null first payload stops every walk that starts with l_head.
TEST_F(ListStore, NullFirstPayload) {
    int handle = l_gethandle();
    void* x = named_block("x");
    ASSERT_EQ(l_push(handle, x), 1);
    ASSERT_EQ(l_push(handle, nullptr), 1);
    EXPECT_EQ(l_count(handle), 2);
    EXPECT_EQ(l_empty(handle), 0);
    EXPECT_EQ(l_sort(handle), 0);
    EXPECT_EQ(l_get(handle, 1), nullptr);
    EXPECT_EQ(l_position(handle), 0);
    void* out = g_untouched;
    EXPECT_EQ(l_pop(handle, &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(l_count(handle), 2);
    EXPECT_EQ(l_next(handle), x);
    // The null element is found and removed like any other.
    EXPECT_NE(l_find(handle, nullptr), 0);
    EXPECT_EQ(l_position(handle), 0);
    EXPECT_EQ(l_remove(handle, nullptr), 1);
    EXPECT_EQ(l_head(handle), x);
    EXPECT_EQ(l_count(handle), 1);
}

// A payload pushed twice: every search takes the first element from the front.
TEST_F(ListStore, RepeatedPayloadIsFoundFromTheFront) {
    int handle = l_gethandle();
    Script script;
    script.fill(handle, "A");
    void* p = named_block("P");
    ASSERT_EQ(l_push(handle, p), 1);
    ASSERT_EQ(l_push(handle, p), 1);  // P P A
    EXPECT_NE(l_find(handle, p), 0);
    EXPECT_EQ(l_position(handle), 0);
    // Both lookups by payload land on position 0, so A goes there and the
    // second P's node is not touched.
    EXPECT_EQ(l_swap(handle, 1, 2), 1);
    EXPECT_EQ(script.contents(handle), "APP");
    EXPECT_EQ(l_position(handle), 2);
    EXPECT_NE(l_find(handle, p), 0);
    EXPECT_EQ(l_position(handle), 1);
    void* x = nullptr;
    ASSERT_EQ(l_insert(handle, &x, 2, p), 1);
    std::memcpy(x, "X", 2);
    EXPECT_EQ(script.contents(handle), "APXP");
    // Unlink both P elements without releasing P, then release it once.
    EXPECT_EQ(l_remove(handle, script.block("A")), 1);
    EXPECT_EQ(l_remove(handle, x), 1);
    void* out = nullptr;
    EXPECT_EQ(l_pop(handle, &out), 1);
    EXPECT_EQ(out, p);
    EXPECT_EQ(l_pop(handle, &out), 1);
    EXPECT_EQ(out, p);
    EXPECT_EQ(l_empty(handle), 1);
    std::free(p);
}

// Removing a repeated payload takes the front element: the cursor on the
// second one stays on it.
TEST_F(ListStore, RemoveOfRepeatedPayloadTakesTheFrontElement) {
    int handle = l_gethandle();
    Script script;
    script.fill(handle, "A");
    void* p = named_block("P");
    l_push(handle, p);
    l_push(handle, p);  // P P A
    l_get(handle, 1);
    EXPECT_EQ(l_remove(handle, p), 1);  // releases P; the other node still holds its old address
    EXPECT_EQ(l_count(handle), 2);
    EXPECT_EQ(l_position(handle), 0);
    EXPECT_EQ(l_last(handle), script.block("A"));
    // Unlink the stale element without touching its block.
    void* stale = nullptr;
    EXPECT_EQ(l_pop(handle, &stale), 1);
    EXPECT_EQ(l_count(handle), 1);
}

// A directory of 100,000 items: the walk appends each entry and removes the
// unselected ones at once, the sort orders fetch entries by position from
// anywhere in the list. A walk from the front on every call would take
// billions of steps here and run into the test's time limit; how fast each
// phase is, is measured in bench/list_store_bench.cpp.
TEST_F(ListStore, DirectorySizedListsStayLinear) {
    constexpr int items = 100000;
    int handle = l_gethandle();
    std::vector<void*> blocks;
    blocks.reserve(items);

    for (int i = 0; i < items; ++i) {
        void* out = nullptr;
        ASSERT_EQ(l_append(handle, &out, 16), 1);
        blocks.push_back(out);
    }

    long long counted = 0;
    for (int i = 0; i < items; ++i) counted += l_count(handle);
    EXPECT_EQ(counted, static_cast<long long>(items) * items);
    int mismatches = 0;
    for (int i = 0; i < items; ++i) mismatches += l_get(handle, i) != blocks[static_cast<std::size_t>(i)];
    for (int i = items - 1; i >= 0; --i) mismatches += l_get(handle, i) != blocks[static_cast<std::size_t>(i)];
    // The pattern of a comparison sort: pairs from both ends.
    for (int i = 0; i < items; ++i) {
        mismatches += l_get(handle, items - 1 - i) != blocks[static_cast<std::size_t>(items - 1 - i)];
        mismatches += l_get(handle, i / 2) != blocks[static_cast<std::size_t>(i / 2)];
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(l_get(handle, items), nullptr);
    EXPECT_EQ(l_position(handle), items);

    // Another directory's worth appended behind the first, every second one
    // removed right after it was appended.
    for (int i = 0; i < items; ++i) {
        void* out = nullptr;
        ASSERT_EQ(l_append(handle, &out, 16), 1);
        if (i % 2 == 1) {
            ASSERT_EQ(l_remove(handle, out), 1);
        } else {
            blocks.push_back(out);
        }
    }
    EXPECT_EQ(l_count(handle), items + items / 2);
    mismatches = 0;
    for (int i = 0; i < l_count(handle); ++i) mismatches += l_get(handle, i) != blocks[static_cast<std::size_t>(i)];
    EXPECT_EQ(mismatches, 0);

    // Emptied from the back.
    for (void* last = l_last(handle); last != nullptr; last = l_last(handle)) {
        if (blocks.empty() || last != blocks.back() || l_remove(handle, last) != 1) {
            ADD_FAILURE() << "removing the last element at count " << l_count(handle);
            break;
        }
        blocks.pop_back();
    }
    EXPECT_EQ(l_count(handle), 0);
    EXPECT_TRUE(blocks.empty());
}

}  // namespace
