// parse_command_line on argument vectors cut from the input at zero bytes.
// It must not crash, must leave the current directory where it was, and its
// settings must agree with a small model of the option letters; the file
// specifications must be stored exactly as typed. The run happens in a
// scratch directory that holds a few subdirectories for the directory test
// to find; between inputs the process is back in its own directory, where
// libFuzzer keeps its corpus and artifacts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "driver/command_line.h"
#include "driver/run_state.h"
#include "entries/file_entry.h"
#include "list/list_store.h"
#include "screen/output_stream.h"
#include "fuzz_support.h"

namespace {

constexpr std::size_t MAX_ARGUMENTS = 48;

std::filesystem::path g_scratch_top;
std::filesystem::path g_scratch;
std::filesystem::path g_home;

void remove_scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(g_scratch_top, ignored);
}

[[noreturn]] void fail(const char* what, const std::vector<std::string>& arguments) {
    std::error_code ignored;
    std::filesystem::current_path(g_home, ignored);
    std::fprintf(stderr, "command line: %s; arguments:", what);
    for (const std::string& argument : arguments) std::fprintf(stderr, " [%s]", argument.c_str());
    std::fprintf(stderr, "\n");
    remove_scratch();
    std::abort();
}

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// What the options of a command line should set.
struct ExpectedOptions {
    bool result = true;
    uint8_t sort_key = SORT_NAME;
    uint32_t class_bits = 0;  // without the bit that specifications add
    uint8_t recurse = 0;
    uint8_t brief = 0;
    uint8_t pause = 1;
};

ExpectedOptions expected_options(const std::vector<std::string>& arguments) {
    ExpectedOptions expected;
    static const struct {
        const char* pair;
        uint8_t key;
    } pairs[] = {{"sn", SORT_NONE}, {"st", SORT_TIME}, {"ss", SORT_SIZE}, {"sx", SORT_EXTENSION}};
    static const struct {
        char letter;
        uint32_t bit;
    } class_letters[] = {{'x', 1}, {'g', 2}, {'a', 4}, {'t', 8}, {'u', CLASS_BY_SPECIFICATION}};
    for (const std::string& argument : arguments) {
        if (argument.empty() || argument[0] != '-') continue;
        std::string option = ascii_lower(argument);
        if (option.find('?') != std::string::npos) {
            expected.result = false;
            return expected;
        }
        std::size_t rest = 0;
        for (const auto& pair : pairs) {
            std::size_t found = option.find(pair.pair, rest);
            if (found != std::string::npos) {
                expected.sort_key = pair.key;
                rest = found + 2;
            }
        }
        std::string tail = option.substr(rest);
        if (tail.find('b') != std::string::npos) expected.brief = 1;
        if (tail.find('r') != std::string::npos) expected.recurse = 1;
        if (tail.find('p') != std::string::npos) expected.pause = 0;
        for (const auto& letter : class_letters)
            if (tail.find(letter.letter) != std::string::npos) expected.class_bits |= letter.bit;
    }
    return expected;
}

// Whether a first plain argument is simple enough for the directory test to
// be predicted here: a name in the current directory, no drive, no separator.
bool is_simple_relative_name(const std::string& argument) {
    for (char c : argument) {
        bool simple = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-' || c == ' ' || c == '?';
        if (!simple) return false;
    }
    return true;
}

void check_one_command_line(const std::vector<std::string>& arguments) {
    // parse_command_line lower-cases options in place, so it gets copies.
    std::vector<std::vector<char>> storage;
    storage.push_back({'v', 'd', '\0'});
    for (const std::string& argument : arguments) {
        storage.emplace_back(argument.begin(), argument.end());
        storage.back().push_back('\0');
    }
    std::vector<char*> argv;
    for (auto& buffer : storage) argv.push_back(buffer.data());
    argv.push_back(nullptr);

    std::error_code error;
    std::filesystem::path cwd_before = std::filesystem::current_path(error);
    if (error) fail("no current directory before the parse", arguments);

    RunState state;
    std::string initial_path = state.path;
    bool result = parse_command_line(state, static_cast<int>(arguments.size() + 1), argv.data());

    std::filesystem::path cwd_after = std::filesystem::current_path(error);
    if (error || cwd_after != cwd_before) fail("the current directory changed", arguments);

    // A first argument whose kind cannot be told (a directory the fuzzer
    // may not search) ends the parse: the run lists nothing.
    if (state.unopened_argument != nullptr) {
        if (!result) fail("the help screen asked for beside a refused start", arguments);
        return;
    }

    ExpectedOptions expected = expected_options(arguments);
    if (result != expected.result) fail("wrong result", arguments);
    if (!result) return;

    if (state.class_mask == 0) fail("class_mask is 0 after a successful parse", arguments);
    if (state.sort_key != expected.sort_key) fail("wrong sort key", arguments);
    if (state.recurse != expected.recurse) fail("wrong recursion", arguments);
    if (g_brief != expected.brief) fail("wrong brief setting", arguments);
    if (g_pause != expected.pause) fail("wrong pause setting", arguments);

    std::vector<std::string> plain;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (!arguments[i].empty() && arguments[i][0] == '-') {
            if (std::string(argv[i + 1]) != ascii_lower(arguments[i])) fail("option not lower-cased", arguments);
        } else {
            plain.push_back(arguments[i]);
            if (std::string(argv[i + 1]) != arguments[i]) fail("plain argument changed", arguments);
        }
    }

    // The stored specifications are the plain arguments as typed, all of
    // them or all but the first (when it was taken as the directory).
    int stored = l_count(state.pattern_list);
    if (plain.empty() ? stored != 0 : (stored != static_cast<int>(plain.size()) &&
                                       stored != static_cast<int>(plain.size()) - 1))
        fail("wrong number of stored specifications", arguments);
    std::size_t skipped = plain.size() - static_cast<std::size_t>(stored);
    for (int i = 0; i < stored; ++i) {
        const char* specification = static_cast<const char*>(l_get(state.pattern_list, i));
        if (specification == nullptr || plain[skipped + static_cast<std::size_t>(i)] != specification)
            fail("stored specification differs from the argument", arguments);
    }
    bool first_is_directory = skipped == 1;
    if (!first_is_directory && state.path != initial_path) fail("path changed without a directory", arguments);
    if (first_is_directory && state.path.find('?') != std::string::npos)
        fail("directory path kept a question mark", arguments);
    if (!plain.empty() && is_simple_relative_name(plain[0])) {
        std::string candidate = plain[0];
        for (char& c : candidate)
            if (c == '?') c = ' ';
        // Empty as typed names no directory.
        bool is_directory = !candidate.empty() && std::filesystem::is_directory(candidate, error);
        if (is_directory != first_is_directory) fail("directory test went the wrong way", arguments);
        if (is_directory && state.path != candidate) fail("wrong directory path", arguments);
    }

    uint32_t mask = expected.class_bits;
    if (stored > 0) mask |= CLASS_BY_SPECIFICATION;
    if (mask == 0) mask = CLASS_EVERYTHING;
    if (state.class_mask != mask) fail("wrong class_mask", arguments);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) base = "/tmp";
    for (int attempt = 0;; ++attempt) {
        g_scratch = base / ("vd-command-line-fuzz-" + std::to_string(std::rand()) + std::to_string(attempt));
        g_scratch_top = g_scratch;
        if (std::filesystem::create_directory(g_scratch, error)) break;
        if (attempt > 100) {
            std::fprintf(stderr, "cannot make a scratch directory under %s\n", base.c_str());
            std::abort();
        }
    }
    // The inputs run in a directory whose host path holds a backslash, which
    // the system's syntax cannot spell (VD_FUZZ_PLAIN_CWD turns that off).
    if (std::getenv("VD_FUZZ_PLAIN_CWD") == nullptr) {
        g_scratch /= "back\\slash";
        std::filesystem::create_directory(g_scratch, error);
    }
    for (const char* directory : {"alpha", "b c", "UP", "deep", "deep/er", "x.y"})
        std::filesystem::create_directory(g_scratch / directory, error);
    std::ofstream(g_scratch / "plain.txt") << "not a directory\n";
    std::atexit(remove_scratch);
    g_home = std::filesystem::current_path(error);
    if (error) {
        std::fprintf(stderr, "no current directory\n");
        std::abort();
    }
    // The list store's messages would go to the fuzzer's stdout.
    static std::string discarded;
    out_set_sink(text_sink(&discarded));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> arguments;
    std::string current;
    for (std::size_t i = 0; i < size && arguments.size() < MAX_ARGUMENTS; ++i) {
        if (data[i] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0 && arguments.size() < MAX_ARGUMENTS) arguments.push_back(current);
    std::error_code error;
    std::filesystem::current_path(g_scratch, error);
    if (error) fail("cannot enter the scratch directory", arguments);
    check_one_command_line(arguments);
    std::filesystem::current_path(g_home, error);
    // The RunState gave its handle back; this also drops anything a failed
    // parse left behind.
    free_every_list();
    return 0;
}
