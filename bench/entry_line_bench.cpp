// Formatting one entry line into the output stream, the per-item cost of
// every listing once the metadata is in.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "driver/run_state.h"
#include "entries/file_entry.h"
#include "screen/entry_line.h"
#include "screen/output_stream.h"

namespace {

// Times print_entry on a single entry that is built once, before the loop. The output goes through
// append_to_text, which gets the target string back as an untyped pointer and always reports
// success. BM_PrintEntry saves the global pause and brief settings and the current sink, replaces
// them for the loop and restores them before it returns.
bool append_to_text(void* text, const char* data, std::size_t size, int*) {
    static_cast<std::string*>(text)->append(data, size);
    return true;
}

FileEntry make_entry(const char* name, uint32_t attributes, NameArena* names) {
    FILEFINDBUF4 result;
    std::memset(&result, 0, sizeof result);
    std::strncpy(result.achName, name, sizeof result.achName - 1);
    result.cchName = static_cast<uint8_t>(std::strlen(result.achName));
    result.attrFile = attributes;
    result.cbFile = 1234567;
    result.cbList = 4 + 2 * 37;
    // Packed as year offset, month and day: 44 << 9 is 22528, 7 << 5 is 224, and adding 14 gives
    // 22766.
    result.fdateLastWrite = static_cast<uint16_t>(44 << 9 | 7 << 5 | 14);
    result.ftimeLastWrite = static_cast<uint16_t>(9 << 11 | 5 << 5 | 21);
    FileEntry entry;
    fill_entry_in(&entry, &result, names);
    return entry;
}

struct EntryCase {
    const char* name;
    uint32_t attributes;
    bool brief;
};

void BM_PrintEntry(benchmark::State& state, EntryCase entry_case) {
    NameArena names;
    FileEntry entry = make_entry(entry_case.name, entry_case.attributes, &names);
    const uint8_t saved_pause = g_pause;
    const uint8_t saved_brief = g_brief;
    g_pause = 0;  // no pager prompts
    g_brief = entry_case.brief ? 1 : 0;
    std::string sink;
    // 32 MiB are reserved and the text is cleared once it passes 16 MiB, so appending does not
    // reallocate inside the timed loop.
    sink.reserve(1 << 25);
    out_flush();
    const OutputSink replaced = out_set_sink({append_to_text, &sink});
    std::size_t written = 0;
    for (auto _ : state) {
        print_entry(&entry, true);
        if (sink.size() > (1u << 24)) {
            written += sink.size();
            sink.clear();
        }
    }
    // Flushed while the string is still the sink, so the last buffered lines are counted; the sink
    // must be put back before the string goes out of scope.
    out_flush();
    written += sink.size();
    out_set_sink(replaced);
    g_pause = saved_pause;
    g_brief = saved_brief;
    if (state.iterations() > 0 && written == 0) state.SkipWithError("nothing was written");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(written));
}

BENCHMARK_CAPTURE(BM_PrintEntry, file, EntryCase{"list_store.cpp", FILE_ARCHIVED, false});
BENCHMARK_CAPTURE(BM_PrintEntry, file_brief, EntryCase{"list_store.cpp", FILE_ARCHIVED, true});
BENCHMARK_CAPTURE(BM_PrintEntry, program, EntryCase{"setup.exe", FILE_ARCHIVED | FILE_READONLY, false});
BENCHMARK_CAPTURE(BM_PrintEntry, directory, EntryCase{"sources", FILE_DIRECTORY, false});
BENCHMARK_CAPTURE(BM_PrintEntry, long_name,
                  EntryCase{"a_rather_long_file_name_that_takes_two_lines.txt", FILE_ARCHIVED, false});

}  // namespace
