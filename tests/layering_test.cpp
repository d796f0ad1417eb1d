// The host layer's units stand on one another in one order: no file of a
// lower unit includes a higher one, and nothing in the layer includes the
// header the program above it uses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

// Units by the start of their path below src/, lowest first; a unit may
// include its own files and those of the units before it.
struct Unit {
    const char* prefix;
    int rank;
};
const std::vector<Unit> k_units = {
    {"platform/dos_types", 0},        {"platform/search_item", 0},
    {"platform/system_text", 0},      {"platform/system/unique_fd", 0},
    {"platform/system/time", 0},      {"platform/system/allocation", 0},
    {"platform/system/thread_count", 0}, {"platform/system/signal_set", 0},
    {"platform/console/keys", 0},     {"platform/console/terminal_text", 0},
    {"platform/system/working_directory", 0}, {"platform/system/descriptor_table", 0},
    {"platform/system/paths", 1},     {"platform/walk/", 2},
    {"platform/console/terminal", 3}, {"platform/system/process", 4},
    {"platform/system/stack", 5},     {"platform/system/memory_handler", 5},
    {"platform/host", 6},
};

// The rank of the unit a path below src/ belongs to, -1 when none does.
int rank_of(const std::string& path) {
    int rank = -1;
    std::size_t longest = 0;
    for (const Unit& unit : k_units) {
        const std::string prefix = unit.prefix;
        if (path.rfind(prefix, 0) == 0 && prefix.size() > longest) {
            longest = prefix.size();
            rank = unit.rank;
        }
    }
    return rank;
}

TEST(Layering, NoPlatformIncludeRunsBackUp) {
    const std::filesystem::path source = std::filesystem::path(VD_SOURCE_DIR) / "src";
    const std::regex include(R"(^\s*#\s*include\s+"(platform/[^"]+)\")");
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(source / "platform")) {
        if (!entry.is_regular_file()) continue;
        const std::string path = std::filesystem::relative(entry.path(), source).string();
        if (path == "platform/host.h") continue;  // the layer's one header for the program
        const int own = rank_of(path);
        ASSERT_GE(own, 0) << path << " belongs to no unit";
        ++files;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            std::smatch match;
            if (!std::regex_search(line, match, include)) continue;
            const std::string included = match[1];
            const int theirs = rank_of(included);
            ASSERT_GE(theirs, 0) << path << " includes " << included << ", which belongs to no unit";
            EXPECT_LE(theirs, own) << path << " includes " << included << " from a higher unit";
        }
    }
    EXPECT_GT(files, 20);
}

// The checks themselves: a file of each kind is placed where it belongs.
TEST(Layering, UnitsAreFoundByTheirPaths) {
    EXPECT_EQ(rank_of("platform/walk/traversal.cpp"), 2);
    EXPECT_EQ(rank_of("platform/system/time.cpp"), 0);
    EXPECT_EQ(rank_of("platform/system/process.h"), 4);
    EXPECT_EQ(rank_of("platform/console/terminal_text.h"), 0);
    EXPECT_EQ(rank_of("platform/console/terminal.cpp"), 3);
    EXPECT_EQ(rank_of("platform/host.h"), 6);
    EXPECT_EQ(rank_of("platform/unknown.h"), -1);
}

}  // namespace
