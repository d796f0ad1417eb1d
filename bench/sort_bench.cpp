// Sorting one directory of 100,000 entries in each order, from the list the
// walk builds: items arrive in ascending byte order of names, as the host
// search delivers them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "entries/file_entry.h"
#include "entries/sort_orders.h"
#include "list/list_store.h"

namespace {

// Times sorting a directory's entries and, separately, filling them from search results.
// make_results produces the same pseudo-random results from a fixed seed, already in name order.
// BM_SortEntries copies them into a list, lets sort_entries write the order array into the run
// state, and checks that array with the timer stopped. BM_FillEntryIn needs no list and fills a
// plain vector.
constexpr int ENTRIES = 100000;

const char* const extensions[] = {".c", ".h", ".cpp", ".txt", ".EXE", ".jpg", ".tar.gz", ".log", ".o", ""};

std::vector<FILEFINDBUF4> make_results() {
    std::mt19937 rng(20240501);
    const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
    std::vector<std::string> names;
    names.reserve(ENTRIES);
    for (int i = 0; i < ENTRIES; ++i) {
        std::string name;
        // Gives 3 to 24 letters; with up to five digits and the longest extension, a name has at
        // most 36 characters.
        int length = 3 + static_cast<int>(rng() % 22);
        for (int k = 0; k < length; ++k) name.push_back(letters[rng() % (sizeof letters - 1)]);
        name += std::to_string(i);  // unique
        name += extensions[rng() % std::size(extensions)];
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::vector<FILEFINDBUF4> results(ENTRIES);
    for (int i = 0; i < ENTRIES; ++i) {
        FILEFINDBUF4& r = results[i];
        std::memset(&r, 0, sizeof r);
        std::strncpy(r.achName, names[i].c_str(), sizeof r.achName - 1);
        r.cchName = static_cast<uint8_t>(std::strlen(r.achName));
        bool directory = rng() % 50 == 0;
        r.attrFile = directory ? FILE_DIRECTORY : FILE_ARCHIVED;
        r.cbFile = directory ? 0 : rng() % 10000000;
        // About one result in twenty gets a value from 4 to 130, always even; the others get 4.
        r.cbList = rng() % 20 == 0 ? 4 + 2 * (rng() % 64) : 4;
        // Days stop at 28 so that the date exists in every month.
        uint32_t year = 15 + rng() % 30, month = 1 + rng() % 12, day = 1 + rng() % 28;
        uint32_t hour = rng() % 24, minute = rng() % 60, twosecs = rng() % 30;
        r.fdateLastWrite = static_cast<uint16_t>(year << 9 | month << 5 | day);
        // The largest value, 23 << 11 | 59 << 5 | 29, is 49021, which fits 16 bits only as
        // unsigned.
        r.ftimeLastWrite = static_cast<uint16_t>(hour << 11 | minute << 5 | twosecs);
    }
    return results;
}

// Compares two values of the order array by the given key. Keys without a comparator fall to the
// default, which compares the values themselves, so for SORT_NONE the order must be ascending.
int comparator_result(uint8_t key, const int32_t* a, const int32_t* b) {
    switch (key) {
        case SORT_NAME: return compare_by_name(a, b);
        case SORT_TIME: return compare_by_time(a, b);
        case SORT_EXTENSION: return compare_by_extension(a, b);
        case SORT_SIZE: return compare_by_size(a, b);
        default: return *a < *b ? -1 : (*a > *b ? 1 : 0);
    }
}

void BM_SortEntries(benchmark::State& bench, uint8_t key) {
    static const std::vector<FILEFINDBUF4> results = make_results();
    int handle = l_gethandle();
    NameArena names;
    for (const FILEFINDBUF4& result : results) {
        void* payload = nullptr;
        if (!l_append(handle, &payload, sizeof(FileEntry))) break;
        fill_entry_in(static_cast<FileEntry*>(payload), &result, &names);
    }
    for (auto _ : bench) {
        const PrintOrder order = sort_entries(key, handle);
        benchmark::DoNotOptimize(order.positions);
        bench.PauseTiming();
        bool sorted = order.positions != nullptr && order.count == ENTRIES;
        for (int32_t k = 1; sorted && k < order.count; ++k)
            sorted = comparator_result(key, &order.positions[k - 1], &order.positions[k]) <= 0;
        std::free(order.positions);
        bench.ResumeTiming();
        if (!sorted) {
            bench.SkipWithError("order is not sorted");
            break;
        }
    }
    bench.SetItemsProcessed(bench.iterations() * ENTRIES);
    l_free(handle);
}

BENCHMARK_CAPTURE(BM_SortEntries, name, SORT_NAME)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortEntries, time, SORT_TIME)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortEntries, extension, SORT_EXTENSION)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortEntries, size, SORT_SIZE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortEntries, none, SORT_NONE)->Unit(benchmark::kMillisecond);

// Building the entries themselves, as the walk does: one fill_entry_in
// (name copied into the directory's arena, classification) per search
// result.
void BM_FillEntryIn(benchmark::State& bench) {
    static const std::vector<FILEFINDBUF4> results = make_results();
    std::vector<FileEntry> entries(results.size());
    for (auto _ : bench) {
        // A new arena in each iteration puts its growth into the measured time, while its release
        // below is kept out.
        auto names = std::make_unique<NameArena>();
        for (std::size_t i = 0; i < results.size(); ++i) fill_entry_in(&entries[i], &results[i], names.get());
        benchmark::DoNotOptimize(entries.data());
        bench.PauseTiming();
        names.reset();
        bench.ResumeTiming();
    }
    bench.SetItemsProcessed(bench.iterations() * static_cast<int64_t>(results.size()));
}
BENCHMARK(BM_FillEntryIn)->Unit(benchmark::kMillisecond);

}  // namespace
