// The source folders stand on one another in one order, lowest first:
//   0-4 platform/, the host layer, in ranks of its own:
//     0 the shared types and texts at the layer's top (dos_types.h, ...),
//     1 console/, the terminal, which needs nothing else of the layer;
//     2 system/, the process, which gives the terminal back however the run
//       ends and reaches the walk only through the hooks the walk registers;
//     3 walk/, the directory walk, over both;
//     4 host.h, the one header for the program above the layer;
//   5 list/, the list store, which needs nothing but itself; its error line
//     goes through a writer the driver hands it;
//   6 entries/, the entry record, matching and sort orders, over the lists;
//   7 screen/, all output, which shows entries but never sorts or walks;
//   8 driver/, the program, its run state and the walk, over everything.
// No file includes a header of a higher rank, nor calls or registers a
// function that only a higher rank's header declares, nor defines a
// function that a lower rank's header declares: a call there would run up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The rank of a path below src/, -1 for one outside every rank.
int rank_of(const std::string& path) {
    static const std::vector<std::pair<std::string, int>> k_folders = {
        {"platform/console/", 1}, {"platform/system/", 2}, {"platform/walk/", 3},
        {"list/", 5},             {"entries/", 6},         {"screen/", 7},
        {"driver/", 8}};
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

// A free function declared or defined on a line: the declaration starts
// the line, as every one in src/ does; members are indented.
const std::regex& declaration_line() {
    static const std::regex declaration(R"(^(?:\[\[\w+\]\]\s*)?(?:[\w:<>,*&]+\s+)+[*&]?(\w+)\s*\()");
    return declaration;
}

// Free functions a header declares or defines.
std::vector<std::string> declared_functions(const std::string& header) {
    std::vector<std::string> names;
    std::istringstream lines(without_comments(header));
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_search(line, match, declaration_line())) names.push_back(match[1]);
    }
    return names;
}

// Free functions that code without comments defines: a declaration whose
// body opens before any semicolon ends it, over as many lines as it takes.
std::vector<std::string> defined_functions(const std::string& code) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < code.size()) {
        std::size_t end = code.find('\n', start);
        if (end == std::string::npos) end = code.size();
        const std::string line = code.substr(start, end - start);
        std::smatch match;
        if (std::regex_search(line, match, declaration_line())) {
            const std::size_t stop = code.find_first_of(";{", start + static_cast<std::size_t>(match.length(0)));
            if (stop != std::string::npos && code[stop] == '{') names.push_back(match[1]);
        }
        start = end + 1;
    }
    return names;
}

// The identifiers of code without comments: a name among them is called,
// or its address taken, there.
std::set<std::string> identifiers_of(const std::string& code) {
    std::set<std::string> names;
    std::string word;
    for (const char c : code + ' ') {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
            word.push_back(c);
        } else if (!word.empty()) {
            names.insert(word);
            word.clear();
        }
    }
    return names;
}

bool uses(const std::string& code, const std::string& name) { return identifiers_of(code).count(name) != 0; }

struct SourceFile {
    std::string path;  ///< below src/
    int rank = -1;
    std::string text;
    std::string code;                  ///< the text without comments
    std::set<std::string> identifiers; ///< of code
};

SourceFile source_file(const std::string& path, const std::string& text) {
    SourceFile file;
    file.path = path;
    file.rank = rank_of(path);
    file.text = text;
    file.code = without_comments(text);
    file.identifiers = identifiers_of(file.code);
    return file;
}

// Every file of src/, in path order.
std::vector<SourceFile> source_files() {
    const std::filesystem::path source = std::filesystem::path(VD_SOURCE_DIR) / "src";
    std::vector<SourceFile> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(source)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        std::ostringstream text;
        text << in.rdbuf();
        files.push_back(source_file(std::filesystem::relative(entry.path(), source).string(), text.str()));
    }
    std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
    return files;
}

// Every include of the project's headers that breaks the ranks, and every
// file or included header that stands in no rank, one line each.
std::vector<std::string> include_faults(const std::vector<SourceFile>& files) {
    static const std::regex include(R"(^\s*#\s*include\s+"([^"]+)\")");
    std::vector<std::string> faults;
    for (const SourceFile& file : files) {
        if (file.rank < 0) {
            faults.push_back(file.path + " is in no ranked folder");
            continue;
        }
        std::istringstream lines(file.text);
        std::string line;
        while (std::getline(lines, line)) {
            std::smatch match;
            if (!std::regex_search(line, match, include)) continue;
            const std::string included = match[1];
            const int theirs = rank_of(included);
            if (theirs < 0)
                faults.push_back(file.path + " includes " + included + ", which is in no ranked folder");
            else if (theirs > file.rank)
                faults.push_back(file.path + " includes " + included + " from a higher folder");
        }
    }
    return faults;
}

// What the call check saw: the functions the headers declare, and the uses
// that keep the ranks.
struct CallCounts {
    int declared = 0;
    int calls_down = 0;
};

// Every use of a function below the header that declares it, every
// definition of one above it, and every function that two headers
// declare, one line each.
std::vector<std::string> call_faults(const std::vector<SourceFile>& files, CallCounts* counts) {
    std::vector<std::string> faults;
    // Each function is declared in one header: the rank it belongs to.
    std::map<std::string, const SourceFile*> declared_in;
    for (const SourceFile& file : files) {
        if (!file.path.ends_with(".h")) continue;
        for (const std::string& name : declared_functions(file.text)) {
            const auto [at, added] = declared_in.emplace(name, &file);
            if (!added && at->second != &file)
                faults.push_back(name + " is declared in " + at->second->path + " and in " + file.path);
        }
    }
    std::map<const SourceFile*, std::set<std::string>> defines;
    for (const SourceFile& file : files) {
        const std::vector<std::string> names = defined_functions(file.code);
        defines[&file].insert(names.begin(), names.end());
    }
    *counts = {static_cast<int>(declared_in.size()), 0};
    for (const auto& [name, header] : declared_in) {
        for (const SourceFile& file : files) {
            if (header->rank == file.rank || file.identifiers.count(name) == 0) continue;
            if (header->rank > file.rank)
                faults.push_back(file.path + " uses " + name + " of " + header->path);
            else if (defines[&file].count(name) != 0)
                faults.push_back(file.path + " defines " + name + " of " + header->path);
            else
                ++counts->calls_down;
        }
    }
    return faults;
}

std::string listed(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

TEST(Layering, NoIncludeRunsBackUp) {
    const std::vector<SourceFile> files = source_files();
    // Every folder of src/ is read.
    std::set<std::string> folders;
    for (const SourceFile& file : files) folders.insert(file.path.substr(0, file.path.find('/')));
    EXPECT_EQ(folders, (std::set<std::string>{"driver", "entries", "list", "platform", "screen"}));
    EXPECT_GT(files.size(), 80u);
    const std::vector<std::string> faults = include_faults(files);
    EXPECT_TRUE(faults.empty()) << listed(faults);
}

TEST(Layering, NoCallRunsUp) {
    const std::vector<SourceFile> files = source_files();
    CallCounts counts;
    const std::vector<std::string> faults = call_faults(files, &counts);
    EXPECT_TRUE(faults.empty()) << listed(faults);
    // The check sees functions and calls at all: the walk waits through the
    // console, the driver lists through the screen.
    EXPECT_GT(counts.declared, 150);
    EXPECT_GT(counts.calls_down, 80);
}

TEST(Layering, UnitsAreFoundByTheirPaths) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"platform/dos_types.h", 0},           {"platform/system_text.h", 0},
        {"platform/console/terminal.cpp", 1},  {"platform/console/keys.h", 1},
        {"platform/system/process.h", 2},      {"platform/system/paths.cpp", 2},
        {"platform/walk/traversal.cpp", 3},    {"platform/host.h", 4},
        {"list/list_store.h", 5},              {"list/node_pool.cpp", 5},
        {"entries/sort_orders.cpp", 6},        {"entries/file_entry.h", 6},
        {"screen/pager.cpp", 7},               {"screen/header_summary.h", 7},
        {"driver/run_state.h", 8},             {"driver/main.cpp", 8},
        {"platform/other/file.h", -1},         {"other/file.h", -1},
        {"screens/pager.cpp", -1},             {"run_state.h", -1},
        {"tests/layering_test.cpp", -1},
    };
    for (const auto& [path, rank] : cases) EXPECT_EQ(rank_of(path), rank) << path;
}

// The scanner itself, on lines shaped as src/ writes them.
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
    EXPECT_TRUE(uses("    if (host_one(&e)) return;\n", "host_one"));
    EXPECT_TRUE(uses("constexpr Hooks k = {host_one};\n", "host_one"));
    EXPECT_FALSE(uses(without_comments("    // host_one(&e) is not called here\n"), "host_one"));
    EXPECT_FALSE(uses("    host_one_more();\n", "host_one"));
    EXPECT_FALSE(uses("    more_host_one();\n", "host_one"));
}

TEST(Layering, DefinitionsAreToldFromDeclarations) {
    const std::string code =
        "void one(int a);\n"
        "int two(int a,\n"
        "        int b) {\n"
        "    return a + b;\n"
        "}\n"
        "Writer three() { return {four, nullptr}; }\n"
        "void report(std::string_view tail = {}) {\n"
        "}\n"
        "    void member() {}\n"
        "int g_count = 0;\n";
    EXPECT_EQ(defined_functions(code), (std::vector<std::string>{"two", "three", "report"}));
}

// The checks on small trees shaped as src/ is, each with the faults it
// must find: a checker that stops finding them fails here.
TEST(Layering, PlantedFaultsAreFound) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> include_faults, call_faults;
    };
    // Ranks kept: each folder uses the one below it, and comments name
    // anything.
    const std::vector<std::pair<std::string, std::string>> clean = {
        {"list/list_store.h", "int l_count(int handle);\n"},
        {"list/list_store.cpp", "#include \"list/list_store.h\"\n"
                                "// out_text would run up; #include \"screen/output_stream.h\"\n"
                                "int l_count(int handle) { return handle; }\n"},
        {"entries/sort_orders.h", "#include <cstdint>\nint sort_entries(int handle);\n"},
        {"entries/sort_orders.cpp", "#include \"entries/sort_orders.h\"\n#include \"list/list_store.h\"\n"
                                    "int sort_entries(int handle) {\n    return l_count(handle);\n}\n"},
        {"screen/output_stream.h", "void out_text(std::string_view text);\n"},
        {"screen/output_stream.cpp", "#include \"screen/output_stream.h\"\n"
                                     "void out_text(std::string_view text) {}\n"},
        {"driver/main.cpp", "#include \"entries/sort_orders.h\"\n#include \"screen/output_stream.h\"\n"
                            "int main() {\n    out_text(\"\");\n    return sort_entries(0);\n}\n"},
    };
    const auto with = [&](std::vector<std::pair<std::string, std::string>> changes) {
        std::vector<std::pair<std::string, std::string>> files = clean;
        for (auto& change : changes) {
            const auto at = std::find_if(files.begin(), files.end(),
                                         [&](const auto& file) { return file.first == change.first; });
            if (at != files.end())
                at->second += change.second;
            else
                files.push_back(change);
        }
        return files;
    };
    const std::vector<Case> cases = {
        {"ranks kept", clean, {}, {}},
        {"the list store includes the output stream",
         with({{"list/list_store.cpp", "#include \"screen/output_stream.h\"\n"}}),
         {"list/list_store.cpp includes screen/output_stream.h from a higher folder"},
         {}},
        {"the screen includes the run state",
         with({{"screen/header_summary.h", "#include \"driver/run_state.h\"\nvoid print_summary();\n"},
               {"driver/run_state.h", "struct RunState {};\n"}}),
         {"screen/header_summary.h includes driver/run_state.h from a higher folder"},
         {}},
        {"a header in no ranked folder", with({{"list/node_pool.cpp", "#include \"node_pool.h\"\n"}}),
         {"list/node_pool.cpp includes node_pool.h, which is in no ranked folder"},
         {}},
        {"a file in no ranked folder", with({{"tools/extra.cpp", "int extra() { return 0; }\n"}}),
         {"tools/extra.cpp is in no ranked folder"},
         {}},
        {"the list store calls the output stream",
         with({{"list/list_store.cpp", "int l_error(int operation) {\n    out_text(\"CRITICAL\");\n}\n"}}),
         {},
         {"list/list_store.cpp uses out_text of screen/output_stream.h"}},
        {"the sort registers the output stream's write",
         with({{"entries/sort_orders.cpp", "constexpr Writer k_writer = {out_text, nullptr};\n"}}),
         {},
         {"entries/sort_orders.cpp uses out_text of screen/output_stream.h"}},
        {"the screen defines the list store's error line",
         with({{"list/list_error_line.h", "void write_list_error_line(std::string_view line);\n"},
               {"list/list_store.cpp", "int l_error(int operation) {\n    write_list_error_line(\"x\");\n}\n"},
               {"screen/list_error_line.cpp", "void write_list_error_line(std::string_view line) {\n"
                                              "    out_text(line);\n}\n"}}),
         {},
         {"screen/list_error_line.cpp defines write_list_error_line of list/list_error_line.h"}},
        {"the console calls the walk",
         with({{"platform/walk/traversal.h", "bool walk_next();\n"},
               {"platform/console/terminal.cpp", "void host_wait() {\n    walk_next();\n}\n"}}),
         {},
         {"platform/console/terminal.cpp uses walk_next of platform/walk/traversal.h"}},
        {"one function in two headers",
         with({{"list/node_pool.h", "int l_count(int handle);\n"}}),
         {},
         {"l_count is declared in list/list_store.h and in list/node_pool.h"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<SourceFile> files;
        for (const auto& [path, text] : c.files) files.push_back(source_file(path, text));
        std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
        EXPECT_EQ(include_faults(files), c.include_faults);
        CallCounts counts;
        EXPECT_EQ(call_faults(files, &counts), c.call_faults);
        // Every tree calls down: entries count the lists, the driver the rest.
        EXPECT_GE(counts.declared, 3);
        EXPECT_GE(counts.calls_down, 3);
    }
}

}  // namespace
