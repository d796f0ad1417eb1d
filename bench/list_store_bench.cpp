// The list store on a directory-sized list: the walk appends every item,
// the print loop fetches by position in sorted order, the filter removes
// the element just appended.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "entries/file_entry.h"
#include "list/list_store.h"

namespace {

// Times the handle-based list functions at this length: append, removal, access by position,
// walking, counting and freeing. Each benchmark first frees every handle, so nothing left by an
// earlier one affects it. The read benchmarks use make_list, whose elements hold their own
// positions, which lets the sums of the fetched values be checked against a formula.
constexpr int ELEMENTS = 100000;

// All 50 handles free again.
void free_every_list() {
    for (int handle = 0; handle < L_MAX_HANDLES; ++handle) l_free(handle);
}

// A list of ELEMENTS entry-sized blocks, each holding its position.
int make_list() {
    int handle = l_gethandle();
    for (int i = 0; i < ELEMENTS; ++i) {
        void* payload = nullptr;
        // A failed append ends the filling early, and the shorter list is still returned;
        // BM_ListCount compares the length with ELEMENTS.
        if (!l_append(handle, &payload, sizeof(FileEntry))) break;
        *static_cast<int*>(payload) = i;
    }
    return handle;
}

void BM_ListAppend(benchmark::State& state) {
    free_every_list();
    for (auto _ : state) {
        int handle = l_gethandle();
        for (int i = 0; i < ELEMENTS; ++i) {
            void* payload = nullptr;
            l_append(handle, &payload, sizeof(FileEntry));
            benchmark::DoNotOptimize(payload);
        }
        // Freeing is left out of the time, yet has to happen in each iteration so that handles and
        // memory do not pile up.
        state.PauseTiming();
        l_free(handle);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * ELEMENTS);
}
BENCHMARK(BM_ListAppend)->Unit(benchmark::kMillisecond);

// Appending and dropping the element at once: what the walk does with every
// item a filter rejects.
void BM_ListAppendRemoveLast(benchmark::State& state) {
    free_every_list();
    int handle = l_gethandle();
    // These elements stay in the list, so each removal in the loop leaves a list that still has a
    // last element, not an empty one.
    for (int i = 0; i < 1000; ++i) {
        void* kept = nullptr;
        l_append(handle, &kept, sizeof(FileEntry));
    }
    for (auto _ : state) {
        for (int i = 0; i < ELEMENTS; ++i) {
            void* payload = nullptr;
            l_append(handle, &payload, sizeof(FileEntry));
            l_remove(handle, payload);
        }
    }
    // Every append was paired with a removal, so exactly the 1000 kept elements must remain.
    if (l_count(handle) != 1000) state.SkipWithError("list length changed");
    state.SetItemsProcessed(state.iterations() * ELEMENTS);
    free_every_list();
}
BENCHMARK(BM_ListAppendRemoveLast)->Unit(benchmark::kMillisecond);

void BM_ListGetSequential(benchmark::State& state) {
    free_every_list();
    int handle = make_list();
    int64_t sum = 0;
    for (auto _ : state) {
        for (int i = 0; i < ELEMENTS; ++i) sum += *static_cast<int*>(l_get(handle, i));
    }
    benchmark::DoNotOptimize(sum);
    // One pass adds 0 to 99999, which is 4,999,950,000 and too large for 32 bits; the cast comes
    // first so that the whole product is computed in 64 bits.
    if (sum != static_cast<int64_t>(state.iterations()) * ELEMENTS * (ELEMENTS - 1) / 2)
        state.SkipWithError("l_get returned the wrong elements");
    state.SetItemsProcessed(state.iterations() * ELEMENTS);
    free_every_list();
}
BENCHMARK(BM_ListGetSequential)->Unit(benchmark::kMillisecond);

// Positions in a shuffled order, as the print loop reads a sorted directory.
void BM_ListGetShuffled(benchmark::State& state) {
    free_every_list();
    int handle = make_list();
    std::vector<int> positions(ELEMENTS);
    std::iota(positions.begin(), positions.end(), 0);
    // The fixed seed repeats the same order on every run. Shuffling does not change the sum, so
    // the check below is the same as for sequential access.
    std::shuffle(positions.begin(), positions.end(), std::mt19937(7));
    int64_t sum = 0;
    for (auto _ : state) {
        for (int position : positions) sum += *static_cast<int*>(l_get(handle, position));
    }
    benchmark::DoNotOptimize(sum);
    if (sum != static_cast<int64_t>(state.iterations()) * ELEMENTS * (ELEMENTS - 1) / 2)
        state.SkipWithError("l_get returned the wrong elements");
    state.SetItemsProcessed(state.iterations() * ELEMENTS);
    free_every_list();
}
BENCHMARK(BM_ListGetShuffled)->Unit(benchmark::kMillisecond);

void BM_ListWalk(benchmark::State& state) {
    free_every_list();
    int handle = make_list();
    int64_t sum = 0;
    for (auto _ : state) {
        // l_next takes only the handle, so the walk's position is kept by the list store and
        // l_head has to start each pass.
        for (void* p = l_head(handle); p != nullptr; p = l_next(handle)) sum += *static_cast<int*>(p);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * ELEMENTS);
    free_every_list();
}
BENCHMARK(BM_ListWalk)->Unit(benchmark::kMillisecond);

void BM_ListCount(benchmark::State& state) {
    free_every_list();
    int handle = make_list();
    for (auto _ : state) {
        int count = l_count(handle);
        benchmark::DoNotOptimize(count);
    }
    if (l_count(handle) != ELEMENTS) state.SkipWithError("wrong count");
    free_every_list();
}
BENCHMARK(BM_ListCount);

void BM_ListFree(benchmark::State& state) {
    free_every_list();
    for (auto _ : state) {
        state.PauseTiming();
        // l_free uses up the list, so each iteration needs a new one, built while the timer is
        // stopped.
        int handle = make_list();
        state.ResumeTiming();
        l_free(handle);
    }
    state.SetItemsProcessed(state.iterations() * ELEMENTS);
}
BENCHMARK(BM_ListFree)->Unit(benchmark::kMillisecond);

}  // namespace
