// The command line: the letter scan of the options, the directory argument
// and the file specifications, into the run state.
#include "driver/command_line.h"

#include <cstring>

#include "entries/file_entry.h"
#include "list/list_store.h"
#include "platform/host.h"
#include "platform/system_text.h"

namespace {

// Rewrites the end of a directory candidate: a bare drive gets its root, a
// drive root stays, one trailing separator of a longer path goes.
void rewrite_candidate_end(std::string& candidate) {
    if (candidate.empty()) return;
    if (candidate.back() == ':') {
        candidate.push_back('\\');
    } else if (candidate.size() <= 3 && candidate.find(':') != std::string::npos) {
        // d:\ and d:x stay as typed
    } else if (is_separator(candidate.back())) {
        candidate.pop_back();
    }
}

// The argument is the starting directory when it names an existing one,
// even one the user may not enter or read: that shows its header and
// nothing of it, as any unreadable directory does. When it cannot be told,
// taking it as a file specification would list a directory nobody asked
// for, so the run lists nothing: the argument is kept in the state, for
// the run to say why.
bool try_directory(RunState& state, const char* argument) {
    // Empty as typed names nothing (a lone separator is the root).
    if (argument[0] == '\0') return false;
    std::string candidate = argument;
    rewrite_candidate_end(candidate);
    question_marks_to_blanks(candidate);
    int error = 0;
    switch (host_path_kind(candidate, &error)) {
        case PathKind::directory:
            state.path = std::move(candidate);
            state.path_known = true;
            return true;
        case PathKind::not_directory:
            return false;
        case PathKind::unknown:
            break;
    }
    state.unopened_argument = argument;
    state.unopened_error = error;
    return false;
}

bool add_specification(RunState& state, const char* argument) {
    state.class_mask |= CLASS_BY_SPECIFICATION;
    std::size_t length = std::strlen(argument);
    if (length + 1 > static_cast<std::size_t>(INT32_MAX)) return false;
    void* payload = nullptr;
    if (!l_append(state.pattern_list, &payload, static_cast<int>(length + 1))) return false;
    std::memcpy(payload, argument, length + 1);
    return true;
}

// A specification holding a '/' can match no name: most likely a
// directory mistyped, or a second one. It stays a specification, and the
// user is told.
void report_unmatchable(int argc, char** argv, int first_specification) {
    for (int i = first_specification; i < argc; ++i) {
        const char* argument = argv[i];
        if (argument[0] == '-' || std::strchr(argument, '/') == nullptr) continue;
        host_report_failure(std::string("'") + argument + "' is not a directory; ",
                            "as a file specification it matches no name");
    }
}

}  // namespace

bool parse_command_line(RunState& state, int argc, char** argv) {
    bool first_plain = true;
    int first_specification = argc;
    for (int i = 1; i < argc; ++i) {
        char* argument = argv[i];
        if (argument[0] == '-') {
            fold_letters(argument);
            if (!parse_option(state, argument)) return false;
            continue;
        }
        if (first_plain) {
            first_plain = false;
            if (try_directory(state, argument)) continue;
            if (state.unopened_argument != nullptr) return true;
        }
        if (first_specification == argc) first_specification = i;
        if (!add_specification(state, argument)) return false;
    }
    if (state.class_mask == 0) state.class_mask = CLASS_EVERYTHING;
    report_unmatchable(argc, argv, first_specification);
    return true;
}

bool parse_option(RunState& state, const char* argument) {
    if (std::strchr(argument, '?') != nullptr) return false;
    // The pairs are searched in this fixed order, each from behind the last
    // pair found; letters before that point are not seen.
    static const struct {
        const char* text;
        uint8_t key;
    } sort_options[] = {{"sn", SORT_NONE}, {"st", SORT_TIME}, {"ss", SORT_SIZE}, {"sx", SORT_EXTENSION}};
    const char* scan_start = argument;
    for (const auto& option : sort_options) {
        const char* found = std::strstr(scan_start, option.text);
        if (found != nullptr) {
            state.sort_key = option.key;
            scan_start = found + 2;
        }
    }
    if (std::strchr(scan_start, 'b')) g_brief = 1;
    if (std::strchr(scan_start, 'r')) state.recurse = 1;
    if (std::strchr(scan_start, 'p')) g_pause = 0;
    if (std::strchr(scan_start, 'x')) state.class_mask |= TYPE_PROGRAM;
    if (std::strchr(scan_start, 'g')) state.class_mask |= TYPE_GRAPHIC;
    if (std::strchr(scan_start, 'a')) state.class_mask |= TYPE_ARCHIVE;
    if (std::strchr(scan_start, 't')) state.class_mask |= TYPE_TEXT;
    if (std::strchr(scan_start, 'u')) state.class_mask |= CLASS_BY_SPECIFICATION;
    return true;
}

void question_marks_to_blanks(std::string& text) {
    for (char& c : text) {
        if (c == '?') c = ' ';
    }
}
