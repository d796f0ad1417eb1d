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

[[noreturn]] void fail_to_return(int error) {
    host_fail_with_reason("cannot return to the current directory", error);
}

bool try_directory(RunState& state, const char* argument) {
    // Held open rather than saved as a path: the way back must work for any
    // current directory, even one whose name holds a backslash.
    // A run that cannot come back would resolve a relative directory a
    // second time from the wrong place, so it ends instead.
    const CurrentDirectoryMark saved;
    if (saved.error() != 0) fail_to_return(saved.error());
    std::string candidate = argument;
    rewrite_candidate_end(candidate);
    question_marks_to_blanks(candidate);
    if (host_chdir(candidate) != 0) return false;
    state.path = candidate;
    state.path_known = true;
    if (const int error = saved.restore()) fail_to_return(error);
    return true;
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

}  // namespace

bool parse_command_line(RunState& state, int argc, char** argv) {
    bool first_plain = true;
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
        }
        if (!add_specification(state, argument)) return false;
    }
    if (state.class_mask == 0) state.class_mask = CLASS_EVERYTHING;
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
