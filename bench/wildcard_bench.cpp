// Matching names against file specifications: the walk calls this once per
// item and specification when a filter is given.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "entries/wildcard.h"

namespace {

// Lower-case names, as the walk folds them before matching.
const char* const names[] = {
    "main.c",
    "list_store.cpp",
    "readme",
    "a",
    "photo-2019-07-14-beach-sunset.jpg",
    "archive.tar.gz",
    "setup.exe",
    "x1y2z3.h",
    "a_rather_long_file_name_that_wraps_onto_two_lines_in_the_listing.txt",
    "core",
    "makefile.am",
    "notes.c.bak",
};

struct PatternCase {
    const char* pattern;
    int expected_matches;  // over names[], a guard against measuring a broken matcher
};

void BM_WildcardMatch(benchmark::State& state, PatternCase pattern_case) {
    int matches = 0;
    for (auto _ : state) {
        matches = 0;
        for (const char* name : names) matches += wildcard_match(name, pattern_case.pattern) ? 1 : 0;
        benchmark::DoNotOptimize(matches);
    }
    if (matches != pattern_case.expected_matches) state.SkipWithError("unexpected number of matches");
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(std::size(names)));
}

BENCHMARK_CAPTURE(BM_WildcardMatch, star_dot_c, PatternCase{"*.c", 1});
BENCHMARK_CAPTURE(BM_WildcardMatch, star_dot_star, PatternCase{"*.*", 9});
BENCHMARK_CAPTURE(BM_WildcardMatch, question_marks, PatternCase{"????.c", 1});
BENCHMARK_CAPTURE(BM_WildcardMatch, literal, PatternCase{"readme", 1});
BENCHMARK_CAPTURE(BM_WildcardMatch, prefix_star, PatternCase{"photo-*", 1});
BENCHMARK_CAPTURE(BM_WildcardMatch, two_stars, PatternCase{"*_*.cpp", 1});

}  // namespace
