// The comparators of the four orders, the name order's faster sort by
// prefix numbers, and the stable sort that builds the print order.
#include "entries/sort_orders.h"

#include <algorithm>
#include <cstdlib>

#include "entries/file_entry.h"
#include "list/list_store.h"
#include "platform/host.h"
#include "platform/system_text.h"

namespace {

// List handle of the directory being sorted, read by the comparators.
int g_sort_handle = -1;
// Its entries by position, fetched once for the whole sort; null when
// there was no memory for them, and the comparators ask the list.
struct SortEntries {
    const FileEntry** entries;  ///< null: the comparators ask the list
    int32_t count;
};
SortEntries g_sort_entries;

using Comparator = int (*)(const void*, const void*);

const FileEntry* entry_at(int32_t position) {
    if (g_sort_entries.entries != nullptr)
        return position >= 0 && position < g_sort_entries.count ? g_sort_entries.entries[position] : nullptr;
    return static_cast<const FileEntry*>(l_get(g_sort_handle, position));
}

// Fetches the two entries; false when a position yields nothing.
bool fetch_pair(const void* first, const void* second, const FileEntry** a, const FileEntry** b) {
    *a = entry_at(*static_cast<const int32_t*>(first));
    *b = entry_at(*static_cast<const int32_t*>(second));
    return *a != nullptr && *b != nullptr;
}

// Directories before files; 0 when both are of the same kind.
int compare_kinds(const FileEntry* a, const FileEntry* b) {
    bool a_directory = entry_is_directory(a);
    bool b_directory = entry_is_directory(b);
    if (a_directory == b_directory) return 0;
    return a_directory ? -1 : 1;
}

// The six time fields as one number, a byte each, year first: numbers
// order as the fields do one after the other, whatever values they hold.
uint64_t time_key(const FileEntry* entry) {
    return uint64_t{entry->year} << 40 | uint64_t{entry->month} << 32 | uint64_t{entry->day} << 24 |
           uint64_t{entry->hour} << 16 | uint64_t{entry->minute} << 8 | uint64_t{entry->twosecs};
}

int compare_entry_names(const FileEntry* a, const FileEntry* b) {
    return compare_ignoring_case(a->name, b->name);
}

// The order compare_by_name gives, found faster: directories first, then
// within each kind the first eight bytes of the folded names, as one number,
// decide most comparisons; the position breaks ties, as a stable sort
// would. False when there was no memory for the keys (the caller sorts
// without them).
bool sort_by_name_keys(const PrintOrder& order) {
    struct __attribute__((packed)) NameKey {
        uint64_t prefix;   ///< name_prefix_key of the folded name
        int32_t position;  ///< in the list
    };
    if (order.count <= 0) return false;
    const std::size_t count = static_cast<uint32_t>(order.count);
    NameKey* keys = static_cast<NameKey*>(std::malloc(sizeof(NameKey) * count));
    if (keys == nullptr) return false;
    // Directories fill the keys from the front, files from the back: the
    // position in each key makes the order within a kind independent of
    // where its key stands.
    std::size_t directories = 0;
    std::size_t files = count;
    for (std::size_t k = 0; k < count; ++k) {
        const FileEntry* entry = entry_at(static_cast<int32_t>(k));
        keys[entry_is_directory(entry) ? directories++ : --files] = {name_prefix_key(entry->name, true),
                                                                     static_cast<int32_t>(k)};
    }
    const auto before = [](const NameKey& a, const NameKey& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        const int names = compare_ignoring_case(entry_at(a.position)->name, entry_at(b.position)->name);
        if (names != 0) return names < 0;
        return a.position < b.position;
    };
    std::sort(keys, keys + directories, before);
    std::sort(keys + directories, keys + count, before);
    for (std::size_t k = 0; k < count; ++k) order.positions[k] = keys[k].position;
    std::free(keys);
    return true;
}

}  // namespace

int compare_by_name(const void* first, const void* second) {
    const FileEntry* a;
    const FileEntry* b;
    if (!fetch_pair(first, second, &a, &b)) return 0;
    if (int kinds = compare_kinds(a, b)) return kinds;
    return compare_entry_names(a, b);
}

int compare_by_time(const void* first, const void* second) {
    const FileEntry* a;
    const FileEntry* b;
    if (!fetch_pair(first, second, &a, &b)) return 0;
    if (int kinds = compare_kinds(a, b)) return kinds;
    const uint64_t ta = time_key(a);
    const uint64_t tb = time_key(b);
    if (ta != tb) return ta < tb ? -1 : 1;
    return 0;
}

int compare_by_extension(const void* first, const void* second) {
    const FileEntry* a;
    const FileEntry* b;
    if (!fetch_pair(first, second, &a, &b)) return 0;
    if (int kinds = compare_kinds(a, b)) return kinds;
    if (entry_is_directory(a)) return compare_entry_names(a, b);
    const char* ea = find_extension(a);
    const char* eb = find_extension(b);
    if (ea != nullptr && eb != nullptr) return compare_ignoring_case(ea, eb);
    if (ea != nullptr) return 1;
    if (eb != nullptr) return -1;
    return compare_entry_names(a, b);
}

int compare_by_size(const void* first, const void* second) {
    const FileEntry* a;
    const FileEntry* b;
    if (!fetch_pair(first, second, &a, &b)) return 0;
    if (int kinds = compare_kinds(a, b)) return kinds;
    if (!entry_is_directory(a)) {
        // Unsigned 64-bit sizes: a file of 2 GiB or more sorts after smaller ones.
        if (a->size != b->size) return a->size < b->size ? -1 : 1;
    }
    return compare_entry_names(a, b);
}

PrintOrder sort_entries(uint8_t sort_key, int handle) {
    PrintOrder order;
    order.count = l_count(handle);
    if (order.count == 0) return order;
    order.positions = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * static_cast<std::size_t>(order.count)));
    if (order.positions == nullptr) return order;  // the walk answers the lack of memory
    for (int32_t k = 0; k < order.count; ++k) order.positions[k] = k;
    g_sort_handle = handle;
    Comparator comparator = nullptr;
    switch (sort_key) {
        case SORT_NAME: comparator = compare_by_name; break;
        case SORT_TIME: comparator = compare_by_time; break;
        case SORT_EXTENSION: comparator = compare_by_extension; break;
        case SORT_SIZE: comparator = compare_by_size; break;
        default: return order;
    }
    // The name order needs no table of the entries: its keys decide nearly
    // every comparison.
    if (sort_key == SORT_NAME && sort_by_name_keys(order)) return order;
    const std::size_t count = static_cast<uint32_t>(order.count);
    g_sort_entries.entries = static_cast<const FileEntry**>(std::malloc(sizeof(const FileEntry*) * count));
    g_sort_entries.count = order.count;
    if (g_sort_entries.entries != nullptr) {
        for (int32_t k = 0; k < order.count; ++k)
            g_sort_entries.entries[k] = static_cast<const FileEntry*>(l_get(handle, k));
    }
    // Stable, so entries a comparator calls equal keep their list order.
    // Without memory for its buffer it sorts in place, more slowly.
    std::stable_sort(order.positions, order.positions + order.count,
                     [comparator](const int32_t& x, const int32_t& y) { return comparator(&x, &y) < 0; });
    std::free(g_sort_entries.entries);
    g_sort_entries.entries = nullptr;
    return order;
}
