// wildcard_match against a second matcher written from the rules in another
// shape: the pattern is first cut into steps, then the steps are run over the
// name. Input: pattern bytes, a zero byte, name bytes (a missing zero byte
// means an empty name; later zero bytes end the name).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "entries/wildcard.h"
#include "fuzz_support.h"

namespace {

enum class StepKind { any_one, literal, up_to_and_past, one_or_more };

struct Step {
    StepKind kind;
    char c;  ///< the literal, or the character a '*' runs up to
};

// A '*' swallows the character after it as its target, whatever that is; a
// '*' at the very end takes the rest, which must not be empty.
std::vector<Step> cut_into_steps(const std::string& pattern) {
    std::vector<Step> steps;
    std::size_t j = 0;
    while (j < pattern.size()) {
        char c = pattern[j];
        if (c == '*' && j + 1 == pattern.size()) {
            steps.push_back({StepKind::one_or_more, 0});
            j += 1;
        } else if (c == '*') {
            steps.push_back({StepKind::up_to_and_past, pattern[j + 1]});
            j += 2;
        } else if (c == '?') {
            steps.push_back({StepKind::any_one, 0});
            j += 1;
        } else {
            steps.push_back({StepKind::literal, c});
            j += 1;
        }
    }
    return steps;
}

bool model_match(const std::string& name, const std::string& pattern) {
    std::vector<Step> steps = cut_into_steps(pattern);
    std::size_t at = 0;
    for (const Step& step : steps) {
        // No step is tried once the name is used up, not even a '*'.
        if (at == name.size()) return false;
        switch (step.kind) {
        case StepKind::any_one:
            at += 1;
            break;
        case StepKind::literal:
            if (name[at] != step.c) return false;
            at += 1;
            break;
        case StepKind::up_to_and_past: {
            std::size_t found = name.find(step.c, at);
            if (found == std::string::npos) return false;
            at = found + 1;
            break;
        }
        case StepKind::one_or_more:
            return true;
        }
    }
    return at == name.size();
}

[[noreturn]] void disagree(const std::string& name, const std::string& pattern, bool real, bool model) {
    std::fprintf(stderr, "wildcard_match(\"%s\", \"%s\") = %d, model says %d\n", name.c_str(), pattern.c_str(),
                 real, model);
    std::abort();
}

void check(const std::string& name, const std::string& pattern) {
    bool real = wildcard_match(name.c_str(), pattern.c_str());
    bool model = model_match(name, pattern);
    if (real != model) disagree(name, pattern, real, model);
}

// The model itself must give the documented answers, or agreement proves nothing.
void check_model_on_known_cases() {
    static const struct {
        const char* name;
        const char* pattern;
        bool match;
    } cases[] = {
        {"readme.txt", "*.txt", true}, {"my.file.txt", "*.txt", false}, {"abcd", "abc*", true},
        {"abc", "abc*", false},        {"data.b", "*.b*", false},       {"a.b", "*.*", true},
        {"a.", "*.*", false},          {"readme", "*.*", false},        {"a.b", "a*.b", true},
        {"axbyb", "a*b*", true},       {"axb", "a*b*", false},          {"abcb", "*b", false},
        {"data.bak", "*.ba", false},   {"report1.doc", "report?.doc", true},
        {"report.doc", "report?.doc", false}, {"a", "??", false},       {"ab", "?", false},
        {"abc", "*?", false},          {"abc", "**", false},            {"ABC", "abc", false},
        {"", "", true},                {"x", "", false},                {"", "*", false},
        {"a*c", "a**c", true},        {"a*c", "**c", true},            {"x?y", "x*?y", true},
    };
    for (const auto& known : cases) {
        if (model_match(known.name, known.pattern) != known.match) {
            std::fprintf(stderr, "model gets (\"%s\", \"%s\") wrong\n", known.name, known.pattern);
            std::abort();
        }
        check(known.name, known.pattern);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    check_model_on_known_cases();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t split = input.find('\0');
    std::string pattern = input.substr(0, split);
    std::string name;
    if (split != std::string::npos) {
        name = input.substr(split + 1);
        name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));
    }
    check(name, pattern);
    // Every proper prefix of the name too: the end of the name is where the
    // rules differ most from shell wildcards.
    for (std::size_t length = 0; length < name.size() && length < 64; ++length)
        check(name.substr(0, length), pattern);
    return 0;
}
