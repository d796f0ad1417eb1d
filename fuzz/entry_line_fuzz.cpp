// fill_entry_in and print_entry on arbitrary search records: every date and
// time bit pattern, damaged months, huge sizes, names with any bytes and
// names that fill the whole buffer without a terminator. The entry's fields,
// its class, the printed text, the width of every line and the paged line
// count are each checked against what the fields say.
//
// Input: date (2 bytes), time (2), size (8), attributes (4), EA list size
// (4), flags (1), name length byte (1), then the name's bytes; missing bytes
// are zero. Flags: 1 brief, 2 show directories, 4 terminal output, 8 left
// alignment pending before the call, 16 name buffer without a terminator.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "driver/run_state.h"
#include "entries/file_entry.h"
#include "platform/host.h"
#include "screen/entry_line.h"
#include "screen/output_stream.h"
#include "screen/pager.h"
#include "fuzz_support.h"

namespace {

std::string g_sink;

[[noreturn]] void fail(const char* what, const std::string& name) {
    std::fprintf(stderr, "entry line: %s (name of %zu bytes)\n", what, name.size());
    std::abort();
}

// Every prompt is answered at once with y: the run goes on.
int press_y(void*, std::string_view) { return 'y'; }
bool answers_wait(void*) { return true; }

struct Reader {
    const uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    uint64_t take(int bytes) {
        uint64_t value = 0;
        for (int i = 0; i < bytes; ++i, ++at)
            value |= static_cast<uint64_t>(at < size ? data[at] : 0) << (8 * i);
        return value;
    }
};

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

int32_t expected_class(const std::string& name, uint32_t attributes) {
    if (attributes & 0x10) return TYPE_DIRECTORY;
    std::size_t dot = name.find('.');
    if (dot == std::string::npos) return TYPE_OTHER;
    std::string extension = ascii_lower(name.substr(dot));
    static const std::set<std::string> programs = {".bat", ".com", ".exe", ".exp", ".cmd", ".dll"};
    static const std::set<std::string> graphics = {".mac", ".gem", ".img", ".pcx", ".gif", ".bmp", ".lbm",
                                                   ".tga", ".msp", ".wpg", ".pic", ".tif", ".jpg"};
    static const std::set<std::string> archives = {".zip", ".arj", ".lzh", ".zoo", ".sdn", ".arc"};
    static const std::set<std::string> texts = {".txt", ".wri", ".doc", ".1st", ".ne"};
    if (programs.count(extension)) return TYPE_PROGRAM;
    if (graphics.count(extension)) return TYPE_GRAPHIC;
    if (archives.count(extension)) return TYPE_ARCHIVE;
    if (texts.count(extension)) return TYPE_TEXT;
    return TYPE_OTHER;
}

std::string padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

int digits(uint64_t value) {
    int count = 1;
    while (value >= 10) {
        value /= 10;
        ++count;
    }
    return count;
}

// The expected output. Months 13 to 15 have no fixed spelling: for them
// *month_at gets the offset of a three-byte stand-in, else it stays npos.
std::string expected_text(const FileEntry& entry, const std::string& name_shown, bool show_directories, bool brief,
                          std::size_t* month_at) {
    *month_at = std::string::npos;
    static const char* const months[] = {"",    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug",
                                         "Sep", "Oct", "Nov", "Dec"};
    if (entry.type_class == TYPE_DIRECTORY && !show_directories) return "";
    std::string text;
    bool styled = entry.type_class == TYPE_PROGRAM || entry.type_class == TYPE_DIRECTORY;
    if (entry.type_class == TYPE_PROGRAM) text += "\x1b[1m";
    if (entry.type_class == TYPE_DIRECTORY) text += "\x1b[36m";
    if (name_shown.size() <= 25) {
        text += padded(name_shown, 25) + "   ";
    } else {
        text += padded(name_shown, 79) + "\n" + std::string(28, ' ');
    }
    char numbers[128];
    std::snprintf(numbers, sizeof numbers, "%9" PRIu64 "   %6" PRIu32 "   ", entry.size, entry.ea_size);
    text += numbers;
    if (!brief) {
        std::snprintf(numbers, sizeof numbers, "%2d ", entry.day);
        text += numbers;
        if (entry.month <= 12) {
            text += months[entry.month];
        } else {
            *month_at = text.size();
            text += "???";
        }
        std::snprintf(numbers, sizeof numbers, " %2d  %2d:%02d.%02d  %c%c%c%c", entry.year,
                      entry.hour, entry.minute, entry.twosecs, (entry.attributes & 0x01) ? 'r' : '.',
                      (entry.attributes & 0x02) ? 'h' : '.', (entry.attributes & 0x04) ? 's' : '.',
                      (entry.attributes & 0x20) ? 'a' : '.');
        text += numbers;
    }
    text += styled ? "\x1b[0m\n" : "\n";
    return text;
}

// The width of the line that carries the numbers, counted column by column
// from the layout rather than formatted.
std::size_t numbers_line_width(const FileEntry& entry, bool brief) {
    std::size_t width = 25 + 3;
    width += static_cast<std::size_t>(std::max(9, digits(entry.size))) + 3;
    width += static_cast<std::size_t>(std::max(6, digits(entry.ea_size))) + 3;
    if (brief) return width;
    std::size_t month = entry.month == 0 ? 0 : 3;
    std::size_t year = entry.year >= 100 ? 3 : 2;
    return width + 2 + 1 + month + 1 + year + 2 + 2 + 1 + 2 + 1 + 2 + 2 + 4;
}

std::string without_styles(std::string text) {
    for (const char* style : {"\x1b[1m", "\x1b[36m", "\x1b[0m"}) {
        for (std::size_t at; (at = text.find(style)) != std::string::npos;) text.erase(at, std::strlen(style));
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    out_set_sink(text_sink(&g_sink));
    pager_begin_with({press_y, answers_wait, nullptr}, 0, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    auto* record = new FILEFINDBUF4{};
    // The padding behind the name buffer is poisoned, so that reading past it is caught.
    char* name_end = record->achName + sizeof record->achName;
    std::size_t padding = static_cast<std::size_t>(reinterpret_cast<char*>(record + 1) - name_end);
    ASAN_POISON_MEMORY_REGION(name_end, padding);
    record->fdateLastWrite = static_cast<uint16_t>(in.take(2));
    record->ftimeLastWrite = static_cast<uint16_t>(in.take(2));
    record->cbFile = in.take(8);
    record->attrFile = static_cast<uint32_t>(in.take(4));
    record->cbList = static_cast<uint32_t>(in.take(4));
    uint8_t flags = static_cast<uint8_t>(in.take(1));
    record->cchName = static_cast<uint8_t>(in.take(1));
    bool brief = flags & 1;
    bool show_directories = flags & 2;
    bool terminal = flags & 4;
    bool unterminated = flags & 16;
    std::size_t name_bytes = size > in.at ? size - in.at : 0;
    if (name_bytes > 255) name_bytes = 255;
    std::memcpy(record->achName, data + in.at, name_bytes);
    if (unterminated) {
        for (std::size_t i = 0; i < sizeof record->achName; ++i) {
            char c = name_bytes > 0 ? record->achName[i % name_bytes] : 'x';
            record->achName[i] = c == '\0' ? 'x' : c;
        }
    }
    std::string name(record->achName, strnlen(record->achName, 255));

    auto* entry = static_cast<FileEntry*>(std::malloc(sizeof(FileEntry)));
    NameArena names;
    fill_entry_in(entry, record, &names);
    if (entry_name_missing(entry)) fail("no memory for the name copy", name);
    // The arena's block around the name copy is poisoned, so that reading
    // before or past the copy is caught as it would be in a copy of its own.
    const std::size_t block_before = static_cast<std::size_t>(entry->name - names.block);
    const std::size_t block_after = names.size - names.used;
    ASAN_POISON_MEMORY_REGION(names.block, block_before);
    ASAN_POISON_MEMORY_REGION(names.block + names.used, block_after);
    uint32_t date = record->fdateLastWrite;
    uint32_t time = record->ftimeLastWrite;
    uint32_t ea_half = record->cbList >> 1;
    if (name != entry->name) fail("name copy differs", name);
    if (entry->size != record->cbFile) fail("size", name);
    if (entry->ea_size != (ea_half == 2 ? 0 : ea_half)) fail("ea_size", name);
    if (entry->attributes != record->attrFile) fail("attributes", name);
    if (entry->day != static_cast<int32_t>(date % 32) || entry->month != static_cast<int32_t>(date / 32 % 16) ||
        entry->year != static_cast<int32_t>(date / 512 + 80))
        fail("date fields", name);
    if (entry->twosecs != static_cast<int32_t>(time % 32) || entry->minute != static_cast<int32_t>(time / 32 % 64) ||
        entry->hour != static_cast<int32_t>(time / 2048))
        fail("time fields", name);
    if (entry->type_class != expected_class(name, entry->attributes)) fail("type class", name);

    out_configure(terminal, false, true);
    g_brief = brief ? 1 : 0;
    g_pause = 1;
    g_line_count = 0;
    out_left((flags & 8) != 0);
    g_sink.clear();
    print_entry(entry, show_directories);
    out_flush();

    std::string shown = name;
    if (terminal) {
        // C0, DEL and every byte from 0x80 up on a terminal whose locale
        // is not UTF-8, which cannot be relied on to show them in a column.
        for (char& c : shown) {
            const unsigned char byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte >= 0x7F) c = '?';
        }
    }
    std::size_t at;
    std::string expected = expected_text(*entry, shown, show_directories, brief, &at);
    if (at != std::string::npos) {
        // Any spelling serves, as long as it is three visible characters that
        // keep the columns.
        if (g_sink.size() < at + 3) fail("output too short for the month", name);
        for (std::size_t i = at; i < at + 3; ++i) {
            unsigned char c = static_cast<unsigned char>(g_sink[i]);
            if (c <= 0x20 || c >= 0x7F) fail("month 13 to 15 is not three visible characters", name);
        }
        expected.replace(at, 3, g_sink, at, 3);
    }
    if (g_sink != expected) {
        std::fprintf(stderr, "printed:  [%s]\nexpected: [%s]\n", g_sink.c_str(), expected.c_str());
        fail("printed text", name);
    }

    bool skipped = entry->type_class == TYPE_DIRECTORY && !show_directories;
    int lines = skipped ? 0 : (name.size() > 25 ? 2 : 1);
    if (g_line_count != lines) fail("paged line count", name);
    // A skipped directory writes nothing and leaves the stream as it was.
    if (!skipped && !out_format_is_reset()) fail("stream not left right-aligned without a width", name);
    out_left(false);
    if (terminal && !skipped) {
        // With control bytes shown as '?', every line break is one of the layout's.
        std::string plain = without_styles(g_sink);
        std::size_t first_end = plain.find('\n');
        std::size_t last_start = lines == 2 ? first_end + 1 : 0;
        if (lines == 2 && first_end != std::max<std::size_t>(79, name.size())) fail("width of the name line", name);
        if (plain.size() - 1 - last_start != numbers_line_width(*entry, brief) || plain.back() != '\n' ||
            std::count(plain.begin(), plain.end(), '\n') != lines)
            fail("width of the numbers line", name);
    }

    ASAN_UNPOISON_MEMORY_REGION(names.block, block_before);
    ASAN_UNPOISON_MEMORY_REGION(names.block + names.used, block_after);
    std::free(entry);
    ASAN_UNPOISON_MEMORY_REGION(name_end, padding);
    delete record;
    g_sink.clear();
    return 0;
}
