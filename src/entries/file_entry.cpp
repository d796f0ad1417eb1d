#include "entries/file_entry.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "platform/system_text.h"

namespace {

const char* const program_patterns[] = {"*.BAT", "*.COM", "*.EXE", "*.EXP", "*.CMD", "*.DLL"};
const char* const graphic_patterns[] = {"*.MAC", "*.GEM", "*.IMG", "*.PCX", "*.GIF",
                                        "*.BMP", "*.LBM", "*.TGA", "*.MSP", "*.WPG",
                                        "*.PIC", "*.TIF", "*.JPG"};
const char* const archive_patterns[] = {"*.ZIP", "*.ARJ", "*.LZH", "*.ZOO", "*.SDN", "*.ARC"};
const char* const text_patterns[] = {"*.TXT", "*.WRI", "*.DOC", "*.1ST", "*.NE", "READ", "README"};

struct PatternTable {
    const char* const* patterns;
    std::size_t count;
    int32_t type_class;
};

const PatternTable pattern_tables[] = {
    {program_patterns, std::size(program_patterns), TYPE_PROGRAM},
    {graphic_patterns, std::size(graphic_patterns), TYPE_GRAPHIC},
    {archive_patterns, std::size(archive_patterns), TYPE_ARCHIVE},
    {text_patterns, std::size(text_patterns), TYPE_TEXT},
};

// classify_entry keeps each table's extensions in an array of this size.
constexpr std::size_t k_most_patterns = 16;
static_assert(std::size(program_patterns) <= k_most_patterns && std::size(graphic_patterns) <= k_most_patterns &&
                  std::size(archive_patterns) <= k_most_patterns && std::size(text_patterns) <= k_most_patterns,
              "an extension table does not fit its array");

// Stands in for a name copy that could not be allocated, so readers never
// meet a null name.
char g_unallocated_name[1] = {'\0'};

}  // namespace

void fill_entry(FileEntry* entry, const FILEFINDBUF4* result) {
    std::size_t length = strnlen(result->achName, sizeof result->achName - 1);
    entry->name = static_cast<char*>(std::malloc(length + 1));
    if (entry->name != nullptr) {
        std::memcpy(entry->name, result->achName, length);
        entry->name[length] = '\0';
    } else {
        entry->name = g_unallocated_name;
    }
    entry->size = result->cbFile;
    entry->ea_size = result->cbList >> 1;
    if (entry->ea_size == 2) entry->ea_size = 0;
    entry->attributes = result->attrFile;
    uint32_t date = result->fdateLastWrite;
    uint32_t time = result->ftimeLastWrite;
    entry->day = static_cast<int32_t>(date & 0x1F);
    entry->month = static_cast<int32_t>((date >> 5) & 0x0F);
    entry->year = static_cast<int32_t>((date >> 9) & 0x7F) + 80;
    entry->hour = static_cast<int32_t>((time >> 11) & 0x1F);
    entry->minute = static_cast<int32_t>((time >> 5) & 0x3F);
    entry->twosecs = static_cast<int32_t>(time & 0x1F);
    classify_entry(entry);
}

bool entry_name_missing(const FileEntry* entry) { return entry->name == g_unallocated_name; }

void classify_entry(FileEntry* entry) {
    entry->type_class = TYPE_OTHER;
    if (entry->attributes & FILE_DIRECTORY) {
        entry->type_class = TYPE_DIRECTORY;
        return;
    }
    const char* extension = find_extension(entry);
    if (extension == nullptr) return;
    // The patterns' extensions, found once; null for a pattern without '.'.
    static const auto pattern_extensions = [] {
        std::array<std::array<const char*, k_most_patterns>, std::size(pattern_tables)> found{};
        for (std::size_t t = 0; t < std::size(pattern_tables); ++t) {
            for (std::size_t i = 0; i < pattern_tables[t].count; ++i)
                found[t][i] = std::strchr(pattern_tables[t].patterns[i], '.');
        }
        return found;
    }();
    // Every table is tried; a later match would win, though none overlap.
    for (std::size_t t = 0; t < std::size(pattern_tables); ++t) {
        const PatternTable& table = pattern_tables[t];
        for (std::size_t i = 0; i < table.count; ++i) {
            const char* pattern_extension = pattern_extensions[t][i];
            if (pattern_extension == nullptr) continue;
            if (compare_ignoring_case(extension, pattern_extension) == 0) {
                entry->type_class = table.type_class;
                break;
            }
        }
    }
}

const char* find_extension(const FileEntry* entry) {
    return std::strchr(entry->name, '.');
}

void release_entry_name(FileEntry* entry) {
    if (entry->name != g_unallocated_name) std::free(entry->name);
    entry->name = nullptr;
}
