// Test doubles of the host layer: directories served from a table in
// memory, and a count of what searches hold.
#pragma once

#include <string>
#include <vector>

#include "platform/host.h"

/// A directory served from memory instead of the file system (tests).
struct FakeDirectory {
    std::string path;                  ///< the search text's directory part, as the walk builds it
    std::vector<FILEFINDBUF4> items;   ///< delivered in this order
};
/// Serves searches from the table while it is set; nullptr restores the host.
void host_use_fake_directories(const std::vector<FakeDirectory>* table);
/// Number of descriptors and buffers a search holds right now (tests).
int host_open_search_count();

/// Whether a table is set.
bool fake_directories_in_use();
/// The table's directory for the key, or null.
const FakeDirectory* find_fake_directory(const std::string& key);
/// Ends the open search and forgets the read-ahead plan.
void host_end_search();
