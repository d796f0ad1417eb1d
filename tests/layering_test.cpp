// The host layer's folders stand on one another in one order, lowest first:
//   0 the shared types and texts at the layer's top (dos_types.h, ...),
//   1 console/, the terminal, which needs nothing else of the layer;
//   2 system/, the process, which gives the terminal back however the run
//     ends and reaches the walk only through the hooks the walk registers;
//   3 walk/, the directory walk, over both;
//   4 host.h, the one header for the program above the layer.
// No file includes a header of a higher rank, nor calls a function that
// only a higher rank's header declares.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The rank of a path below src/, -1 for one outside every rank.
int rank_of(const std::string& path) {
    static const std::vector<std::pair<std::string, int>> k_folders = {
        {"platform/console/", 1}, {"platform/system/", 2}, {"platform/walk/", 3}};
    if (path == "platform/host.h") return 4;
    for (const auto& [folder, rank] : k_folders)
        if (path.rfind(folder, 0) == 0) return rank;
    const std::string top = "platform/";
    if (path.rfind(top, 0) == 0 && path.find('/', top.size()) == std::string::npos) return 0;
    return -1;
}

// The text without its // comments, which may name anything.
std::string without_comments(const std::string& text) {
    return std::regex_replace(text, std::regex("//[^\n]*"), "");
}

// Free functions a header declares or defines: those whose declaration
// starts a line, as every one in the layer does; members are indented.
std::vector<std::string> declared_functions(const std::string& header) {
    static const std::regex declaration(R"(^(?:\[\[\w+\]\]\s*)?(?:[\w:<>,*&]+\s+)+[*&]?(\w+)\s*\()");
    std::vector<std::string> names;
    std::istringstream lines(without_comments(header));
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_search(line, match, declaration)) names.push_back(match[1]);
    }
    return names;
}

// What finds a call of the function name in code without comments, or its
// address taken.
std::regex use_of(const std::string& name) { return std::regex("\\b" + name + "\\b"); }

struct SourceFile {
    std::string path;  ///< below src/
    int rank = -1;
    std::string text;
    std::string code;  ///< the text without comments
};

std::vector<SourceFile> layer_files() {
    const std::filesystem::path source = std::filesystem::path(VD_SOURCE_DIR) / "src";
    std::vector<SourceFile> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(source / "platform")) {
        if (!entry.is_regular_file()) continue;
        SourceFile file;
        file.path = std::filesystem::relative(entry.path(), source).string();
        file.rank = rank_of(file.path);
        std::ifstream in(entry.path());
        std::ostringstream text;
        text << in.rdbuf();
        file.text = text.str();
        file.code = without_comments(file.text);
        files.push_back(std::move(file));
    }
    return files;
}

TEST(Layering, NoPlatformIncludeRunsBackUp) {
    const std::regex include(R"(^\s*#\s*include\s+"(platform/[^"]+)\")");
    const std::vector<SourceFile> files = layer_files();
    for (const SourceFile& file : files) {
        ASSERT_GE(file.rank, 0) << file.path << " is in no folder of the layer";
        std::istringstream lines(file.text);
        std::string line;
        while (std::getline(lines, line)) {
            std::smatch match;
            if (!std::regex_search(line, match, include)) continue;
            const std::string included = match[1];
            const int theirs = rank_of(included);
            ASSERT_GE(theirs, 0) << file.path << " includes " << included << ", which is in no folder of the layer";
            EXPECT_LE(theirs, file.rank) << file.path << " includes " << included << " from a higher folder";
        }
    }
    EXPECT_GT(files.size(), 20u);
}

TEST(Layering, NoCallRunsUp) {
    const std::vector<SourceFile> files = layer_files();
    // Each function is declared in one header: the rank it belongs to.
    std::map<std::string, const SourceFile*> declared_in;
    for (const SourceFile& file : files) {
        if (!file.path.ends_with(".h") || file.rank == 4) continue;
        for (const std::string& name : declared_functions(file.text)) {
            const auto [at, added] = declared_in.emplace(name, &file);
            EXPECT_TRUE(added || at->second == &file)
                << name << " is declared in " << at->second->path << " and in " << file.path;
        }
    }
    ASSERT_GT(declared_in.size(), 40u);
    int calls_down = 0;
    for (const auto& [name, header] : declared_in) {
        const std::regex use = use_of(name);
        for (const SourceFile& file : files) {
            if (header->rank == file.rank || !std::regex_search(file.code, use)) continue;
            EXPECT_LT(header->rank, file.rank) << file.path << " uses " << name << " of " << header->path;
            if (header->rank < file.rank) ++calls_down;
        }
    }
    // The check sees calls at all: the walk waits through the console.
    EXPECT_GT(calls_down, 0);
}

TEST(Layering, UnitsAreFoundByTheirPaths) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"platform/dos_types.h", 0},           {"platform/system_text.h", 0},
        {"platform/console/terminal.cpp", 1},  {"platform/console/keys.h", 1},
        {"platform/system/process.h", 2},      {"platform/system/paths.cpp", 2},
        {"platform/walk/traversal.cpp", 3},    {"platform/host.h", 4},
        {"platform/other/file.h", -1},         {"screen/pager.cpp", -1},
    };
    for (const auto& [path, rank] : cases) EXPECT_EQ(rank_of(path), rank) << path;
}

// The scanner itself, on lines shaped as the layer writes them.
TEST(Layering, DeclarationsAreFoundAndCommentsIgnored) {
    const std::string header =
        "/// Says hi.\n"
        "bool host_one(int* error);\n"
        "[[noreturn]] void host_two();\n"
        "const DirectoryReader& host_three();\n"
        "template <typename Attempt>\n"
        "bool host_four(Attempt attempt) {\n"
        "    return attempt();\n"
        "}\n"
        "    void member(int);\n"
        "// void host_commented();\n"
        "using Rule = bool (*)(int);\n"
        "constexpr int k_count = 20;\n";
    EXPECT_EQ(declared_functions(header), (std::vector<std::string>{"host_one", "host_two", "host_three", "host_four"}));
    const std::regex host_one = use_of("host_one");
    EXPECT_TRUE(std::regex_search("    if (host_one(&e)) return;\n", host_one));
    EXPECT_TRUE(std::regex_search("constexpr Hooks k = {host_one};\n", host_one));
    EXPECT_FALSE(std::regex_search(without_comments("    // host_one(&e) is not called here\n"), host_one));
    EXPECT_FALSE(std::regex_search("    host_one_more();\n", host_one));
}

}  // namespace
