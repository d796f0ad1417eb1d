// Directories served from memory, through the search's one seam: a table
// of directories, each with the items its search delivers in order.
#pragma once

#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/host_directory_source.h"
#include "platform/system_text.h"

namespace test {

/// A directory served from memory instead of the file system.
struct FakeDirectory {
    std::string path;                  ///< the search text's directory part, as the walk builds it
    std::vector<FILEFINDBUF4> items;   ///< delivered in this order
};

struct FakeSearch {
    const std::vector<FakeDirectory>* table = nullptr;
    const FakeDirectory* open = nullptr;
    std::size_t next = 0;
};

inline FakeSearch& fake_search() {
    static FakeSearch search;
    return search;
}

inline APIRET fake_find_next(FILEFINDBUF4* result) {
    FakeSearch& search = fake_search();
    if (search.open == nullptr || search.next >= search.open->items.size()) {
        search.open = nullptr;
        return ERROR_NO_MORE_FILES;
    }
    *result = search.open->items[search.next++];
    return NO_ERROR;
}

inline APIRET fake_find_first(const char* search_text, FILEFINDBUF4* result) {
    FakeSearch& search = fake_search();
    // The table is keyed by the directory part without its separator.
    std::string key = search_text;
    while (!key.empty() && !is_separator(key.back())) key.pop_back();
    if (!key.empty()) key.pop_back();
    search.open = nullptr;
    search.next = 0;
    for (const FakeDirectory& fake : *search.table) {
        if (fake.path == key) search.open = &fake;
    }
    if (search.open == nullptr) return ERROR_PATH_NOT_FOUND;
    return fake_find_next(result);
}

/// Serves every search from the table while it lives.
struct FakeDirectories {
    explicit FakeDirectories(const std::vector<FakeDirectory>& table) {
        fake_search().table = &table;
        static const DirectorySource source{fake_find_first, fake_find_next};
        host_set_directory_source(&source);
    }
    ~FakeDirectories() {
        host_set_directory_source(nullptr);
        fake_search() = FakeSearch{};
    }
    FakeDirectories(const FakeDirectories&) = delete;
    FakeDirectories& operator=(const FakeDirectories&) = delete;
};

}  // namespace test
