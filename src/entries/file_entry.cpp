// The entry record filled from a search result, and the type classes by
// extension.
#include "entries/file_entry.h"

#include <cstdint>
#include <cstdlib>
#include <array>
#include <cstring>

#include "platform/system_text.h"

namespace {

constexpr const char* program_patterns[] = {"*.BAT", "*.COM", "*.EXE", "*.EXP", "*.CMD", "*.DLL"};
constexpr const char* graphic_patterns[] = {"*.MAC", "*.GEM", "*.IMG", "*.PCX", "*.GIF",
                                        "*.BMP", "*.LBM", "*.TGA", "*.MSP", "*.WPG",
                                        "*.PIC", "*.TIF", "*.JPG"};
constexpr const char* archive_patterns[] = {"*.ZIP", "*.ARJ", "*.LZH", "*.ZOO", "*.SDN", "*.ARC"};
constexpr const char* text_patterns[] = {"*.TXT", "*.WRI", "*.DOC", "*.1ST", "*.NE", "READ", "README"};

struct PatternTable {
    const char* const* patterns;
    std::size_t count;
    int32_t type_class;
};

constexpr PatternTable pattern_tables[] = {
    {program_patterns, std::size(program_patterns), TYPE_PROGRAM},
    {graphic_patterns, std::size(graphic_patterns), TYPE_GRAPHIC},
    {archive_patterns, std::size(archive_patterns), TYPE_ARCHIVE},
    {text_patterns, std::size(text_patterns), TYPE_TEXT},
};

// Stands in for a name copy that could not be allocated, so readers never
// meet a null name. Nothing writes through an entry's name: it stays
// read-only, and constant.
constexpr char k_unallocated_name[1] = {'\0'};

// Every field but the name.
void fill_fields(FileEntry* entry, const FILEFINDBUF4* result) {
    entry->size = result->cbFile;
    entry->ea_size = result->cbList >> 1;
    if (entry->ea_size == 2) entry->ea_size = 0;
    entry->attributes = result->attrFile;
    uint32_t date = result->fdateLastWrite;
    uint32_t time = result->ftimeLastWrite;
    entry->day = static_cast<uint8_t>(date & 0x1F);
    entry->month = static_cast<uint8_t>((date >> 5) & 0x0F);
    entry->year = static_cast<uint8_t>(((date >> 9) & 0x7F) + 80);
    entry->hour = static_cast<uint8_t>((time >> 11) & 0x1F);
    entry->minute = static_cast<uint8_t>((time >> 5) & 0x3F);
    entry->twosecs = static_cast<uint8_t>(time & 0x1F);
    classify_entry(entry);
}

std::size_t name_length(const FILEFINDBUF4* result) { return strnlen(result->achName, sizeof result->achName - 1); }

}  // namespace

void fill_entry_in(FileEntry* entry, const FILEFINDBUF4* result, NameArena* arena) {
    const std::size_t length = name_length(result);
    char* storage = name_arena_room(arena, length + 1);
    if (storage != nullptr) {
        std::memcpy(storage, result->achName, length);
        storage[length] = '\0';
        entry->name = storage;
    } else {
        entry->name = const_cast<char*>(k_unallocated_name);
    }
    fill_fields(entry, result);
}

bool entry_name_missing(const FileEntry* entry) { return entry->name == k_unallocated_name; }

namespace {

// The patterns' extensions as numbers: their bytes, letters folded, packed
// into one word (every pattern extension is three or four bytes long), with
// the class of each, in the order of the tables.
struct ExtensionKey {
    uint32_t key;
    int32_t type_class;
};

constexpr std::size_t k_shortest_extension = 3;
constexpr std::size_t k_longest_extension = 4;

// Whether every pattern's extension (from its first '.') fits a packed key.
constexpr bool extensions_fit_keys() {
    for (const PatternTable& table : pattern_tables) {
        for (std::size_t i = 0; i < table.count; ++i) {
            const char* text = table.patterns[i];
            while (*text != '\0' && *text != '.') ++text;
            std::size_t length = 0;
            while (text[length] != '\0') ++length;
            if (length != 0 && (length < k_shortest_extension || length > k_longest_extension)) return false;
        }
    }
    return true;
}
static_assert(extensions_fit_keys(), "a pattern's extension does not fit a packed key");

constexpr uint32_t pack_extension(const char* extension, std::size_t length) {
    uint32_t key = static_cast<uint32_t>(length);
    for (std::size_t i = 0; i < length; ++i)
        key = key << 8 | static_cast<unsigned char>(fold_letter(extension[i]));
    return key;
}

// A pattern's extension, from its first '.'; null for a pattern without
// one, which is passed over and never matches.
constexpr const char* pattern_extension(const char* pattern) {
    while (*pattern != '\0' && *pattern != '.') ++pattern;
    return *pattern == '.' ? pattern : nullptr;
}

constexpr std::size_t text_length(const char* text) {
    std::size_t length = 0;
    while (text[length] != '\0') ++length;
    return length;
}

constexpr std::size_t extension_key_count() {
    std::size_t count = 0;
    for (const PatternTable& table : pattern_tables) {
        for (std::size_t i = 0; i < table.count; ++i) count += pattern_extension(table.patterns[i]) != nullptr ? 1 : 0;
    }
    return count;
}

// Made as the program is compiled: the tables never change.
constexpr std::array<ExtensionKey, extension_key_count()> extension_keys() {
    std::array<ExtensionKey, extension_key_count()> keys{};
    std::size_t at = 0;
    for (const PatternTable& table : pattern_tables) {
        for (std::size_t i = 0; i < table.count; ++i) {
            const char* extension = pattern_extension(table.patterns[i]);
            if (extension == nullptr) continue;
            keys[at++] = {pack_extension(extension, text_length(extension)), table.type_class};
        }
    }
    return keys;
}
constexpr auto k_extension_keys = extension_keys();

}  // namespace

void classify_entry(FileEntry* entry) {
    entry->type_class = TYPE_OTHER;
    if (entry->attributes & FILE_DIRECTORY) {
        entry->type_class = TYPE_DIRECTORY;
        return;
    }
    const char* extension = find_extension(entry);
    if (extension == nullptr) return;
    // The whole extension must equal a pattern's, letters A to Z folded:
    // one packed word compared with each pattern's.
    const std::size_t length = strnlen(extension, k_longest_extension + 1);
    if (length < k_shortest_extension || length > k_longest_extension) return;
    const uint32_t key = pack_extension(extension, length);
    // Every table is tried, and a later match would win; none overlap.
    for (const ExtensionKey& pattern : k_extension_keys) {
        if (pattern.key == key) entry->type_class = pattern.type_class;
    }
}

const char* find_extension(const FileEntry* entry) {
    return std::strchr(entry->name, '.');
}
