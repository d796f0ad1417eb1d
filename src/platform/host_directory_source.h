// The one seam where directory searches find their items: the host's file
// system, unless a test serves them from elsewhere.
#pragma once

#include "platform/host.h"

/// Where searches come from: find_first starts a search of the directory
/// the search text names and delivers its first item, find_next the next;
/// each answers NO_ERROR or why there is none.
struct DirectorySource {
    APIRET (*find_first)(const char* search_text, FILEFINDBUF4* result);
    APIRET (*find_next)(FILEFINDBUF4* result);
};

/// Serves every search from source while it is set; nullptr gives them back
/// to the host's file system. Ends the search in progress.
void host_set_directory_source(const DirectorySource* source);
/// Descriptors and works a search holds right now, once the threads have let
/// go of what nobody holds any more: 0 when every search has ended.
int host_open_search_count();
