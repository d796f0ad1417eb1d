// The directory walk over directories served from memory, through the
// same traversal the program's walk takes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "driver/directory_walk.h"
#include "driver/run_state.h"
#include "driver/walk_selection.h"
#include "list/list_store.h"
#include "platform/host.h"
#include "platform/walk/walk_tuning.h"
#include "fake_directories.h"
#include "test_support.h"

namespace {

// Every item of these tables was written at 14:07:36 on 5 March 1995.
FILEFINDBUF4 item(const char* name, uint32_t attributes = FILE_ARCHIVED, uint64_t size = 0, uint32_t cb_list = 4) {
    return test::search_result(name, attributes, size, cb_list, (15 << 9) | (3 << 5) | 5, (14 << 11) | (7 << 5) | 18);
}

FILEFINDBUF4 dir(const char* name) { return item(name, FILE_DIRECTORY, 0, 4); }

struct WalkTest : ::testing::Test {
    std::vector<test::FakeDirectory> table;
    bool kinds_unread = false;  ///< the reads give no item's kind
    WalkSetup setup = host_walk_setup();  ///< what the walk runs by
    void TearDown() override {
        g_pause = 1;
        g_brief = 0;
    }
    // Lists "t" with the given arguments; returns headers and names in output order.
    std::string walk(std::vector<std::string> arguments, RunState* totals = nullptr) {
        const test::FakeReader served(table, kinds_unread);
        RunState state;
        std::vector<char*> argv;
        std::string program = "vd";
        argv.push_back(program.data());
        for (std::string& argument : arguments) argv.push_back(argument.data());
        EXPECT_TRUE(parse_command_line(state, static_cast<int>(argv.size()), argv.data()));
        g_pause = 0;
        test::CapturedOutput output;
        {
            // The walk the start's listing would make, reading the table.
            const WalkSelection selection = make_walk_selection(state);
            HostWalk walk(selection_keeps, &selection, served, setup);
            state.walk = &walk;
            list_directory(state, "t");
            state.walk = nullptr;
        }
        if (totals != nullptr) {
            totals->file_count = state.file_count;
            totals->total_size = state.total_size;
            totals->total_ea = state.total_ea;
        }
        return summarize(output.str());
    }
    // One line per output line: "[path]" for a header, else the name field.
    static std::string summarize(const std::string& text) {
        std::string shown;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            std::string line = text.substr(start, end - start);
            start = end == std::string::npos ? text.size() : end + 1;
            if (line.rfind("\x1b[32m[ ", 0) == 0) {
                shown.append("[").append(line, 7, line.size() - 7 - 6).append("] ");
                continue;
            }
            if (line.rfind("\x1b[", 0) == 0) line = line.substr(line.find('m') + 1);
            if (line.rfind("CRITICAL", 0) == 0) {
                shown += line + " ";
                continue;
            }
            shown += line.substr(0, line.find(' ')) + " ";
        }
        return shown;
    }
};

// The same whether the read gives the items' kinds (they are chosen before
// any metadata is fetched) or not (chosen by what the metadata says).
TEST_F(WalkTest, SelectionKeepsDirectoriesAndDropsDots) {
    table = {{"t", {dir("."), dir(".."), item("b.exe"), item("A.TXT"), dir("zip.dir"), item("c.zip"), item("d")}},
             {"t\\zip.dir", {item("in.txt"), item("in.exe")}}};
    for (const bool unread : {false, true}) {
        kinds_unread = unread;
        SCOPED_TRACE(unread ? "kinds unread" : "kinds read");
        EXPECT_EQ(walk({}), "[t] zip.dir A.TXT b.exe c.zip d ");
        EXPECT_EQ(walk({"-x"}), "[t] zip.dir b.exe ");
        EXPECT_EQ(walk({"-x", "-a"}), "[t] zip.dir b.exe c.zip ");
        EXPECT_EQ(walk({"-u"}), "[t] zip.dir ");
        EXPECT_EQ(walk({"*.txt"}), "[t] zip.dir A.TXT ");
        // Upper-case specifications are folded like the names.
        EXPECT_EQ(walk({"*.TXT"}), "[t] zip.dir A.TXT ");
        EXPECT_EQ(walk({"-x", "*.exe", "b*"}), "[t] zip.dir b.exe ");
        EXPECT_EQ(walk({"-t", "?"}), "[t] zip.dir A.TXT d ");
        // A directory no specification names is still entered.
        EXPECT_EQ(walk({"-r", "-u", "*.txt"}), "[t] A.TXT [t\\zip.dir] in.txt ");
        EXPECT_EQ(walk({"-r", "-u", "*.conf"}), "[t] [t\\zip.dir] ");
    }
}

// The search delivers in byte order of names ("Zeta" before "alpha"), the
// listing prints by name, and the walk descends in the search's order.
TEST_F(WalkTest, DepthFirstInListOrderWhilePrintingSorted) {
    table = {
        {"t", {dir("alpha"), item("b"), dir("Zeta"), item("a")}},
        {"t\\Zeta", {item("z1"), dir("inner")}},
        {"t\\Zeta\\inner", {item("i1")}},
        {"t\\alpha", {item("a1")}},
    };
    EXPECT_EQ(walk({}), "[t] alpha Zeta a b ");
    EXPECT_EQ(walk({"-sn"}), "[t] Zeta a alpha b ");
    EXPECT_EQ(walk({"-r"}), "[t] a b [t\\Zeta] z1 [t\\Zeta\\inner] i1 [t\\alpha] a1 ");
}

TEST_F(WalkTest, UnreadableSubdirectoryShowsOnlyItsHeader) {
    table = {{"t", {dir("gone"), item("x")}}};
    EXPECT_EQ(walk({"-r"}), "[t] x [t\\gone] ");
}

TEST_F(WalkTest, TotalsCountFilesAndEveryPrintedExtendedAttribute) {
    table = {
        {"t", {dir("sub"), item("big", FILE_ARCHIVED, 1ull << 62, 24), item("big2", FILE_ARCHIVED, 3ull << 62, 4)}},
        {"t\\sub", {item("s", FILE_ARCHIVED, 10, 100)}},
    };
    table[0].items[0].cbList = 8;
    RunState totals;
    walk({"-r"}, &totals);
    EXPECT_EQ(totals.file_count, 3u);
    EXPECT_TRUE(totals.total_size == (static_cast<unsigned __int128>(1) << 64) + 10);
    EXPECT_TRUE(totals.total_ea == 4 + 12 + 0 + 50);
}

TEST_F(WalkTest, FiftyNestedDirectoriesStopAtTheHandleLimit) {
    std::string path = "t";
    for (int level = 0; level < 50; ++level) {
        table.push_back({path, {dir("d"), item("f")}});
        path += "\\d";
    }
    std::string shown = walk({"-r"});
    int headers = 0;
    for (std::size_t at = shown.find('['); at != std::string::npos; at = shown.find('[', at + 1))
        if (shown.compare(at, 2, "[t") == 0) ++headers;
    // The start and 48 levels are listed; the 49th shows its header, then the message.
    EXPECT_EQ(headers, 50);
    EXPECT_NE(shown.find("CRITICAL LIST ERROR [l_gethandleon handle [-1]"), std::string::npos);
    std::size_t last_header = shown.rfind("[t");
    EXPECT_EQ(shown.substr(last_header).find(" f "), std::string::npos);
    // Nothing is left taken: the next handle is the one after the pattern list's.
    int handle = l_gethandle();
    EXPECT_EQ(handle, 0);
    l_free(handle);
}

// The walk lists the same whatever it runs by: in each regime's figures
// held throughout (the prompt row set to them), at the smallest steps (one
// directory read ahead, one item a chunk), on one thread and on many, and
// with every step taken for one that waited, so that the pace moves while
// the walk runs and the pool grows.
TEST_F(WalkTest, EveryPaceAndTuningListsTheSame) {
    for (int d = 0; d < 12; ++d) {
        const std::string top = "d" + std::to_string(10 + d);
        std::vector<FILEFINDBUF4> items = {dir("inner"), dir("other")};
        for (int f = 0; f < 7; ++f) items.push_back(item(("f" + std::to_string(f) + ".txt").c_str(), FILE_ARCHIVED, f));
        table.push_back({"t\\" + top, items});
        table.push_back({"t\\" + top + "\\inner", {item("i1"), item("i2"), dir("deep")}});
        table.push_back({"t\\" + top + "\\inner\\deep", {item("x")}});
        table.push_back({"t\\" + top + "\\other", {}});
    }
    std::vector<FILEFINDBUF4> top_items = {item("top.exe")};
    for (int d = 0; d < 12; ++d) top_items.push_back(dir(("d" + std::to_string(10 + d)).c_str()));
    table.push_back({"t", top_items});
    const std::string expected = walk({"-r"});
    ASSERT_EQ(test::count_of(expected, "["), 12u * 4 + 1);

    struct Variant {
        const char* name;
        WalkTuning tuning;
        int threads;
    };
    std::vector<Variant> variants;
    const WalkTuning& run = k_walk_tuning;
    for (const std::size_t chunk : {run.waiting.smallest_chunk, run.chunk_waiting_on_items, run.chunk_waiting_on_reads}) {
        Variant waiting{"the waiting regime's figures", run, 4};
        waiting.tuning.prompt = run.waiting;
        waiting.tuning.prompt.smallest_chunk = chunk;
        variants.push_back(waiting);
    }
    Variant smallest{"the smallest steps", run, 4};
    for (PaceLimits* limits : {&smallest.tuning.prompt, &smallest.tuning.waiting}) *limits = {1, 1, 1};
    smallest.tuning.largest_chunk = smallest.tuning.chunk_waiting_on_items = smallest.tuning.chunk_waiting_on_reads = 1;
    variants.push_back(smallest);
    variants.push_back({"one thread", run, 1});
    variants.push_back({"sixteen threads", run, 16});
    Variant moving{"every step waited", run, 4};
    moving.tuning.measure_every = 1;
    moving.tuning.held_up_step_ns = -1;
    moving.tuning.held_up_ratio = 0;
    moving.tuning.held_up_sleeps = 0;
    variants.push_back(moving);
    for (const bool unread : {false, true}) {
        kinds_unread = unread;
        for (const Variant& variant : variants) {
            setup = {&variant.tuning, test::fixed_threads(variant.threads)};
            EXPECT_EQ(walk({"-r"}), expected) << variant.name << (unread ? ", kinds unread" : "");
        }
    }
}

}  // namespace
