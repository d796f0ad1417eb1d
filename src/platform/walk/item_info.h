// One item's metadata in the old system's terms: attribute bits, date and
// time words, size, and the extended-attribute list size.
#pragma once

#include <atomic>

#include "platform/walk/directory_read.h"
#include "platform/system/unique_fd.h"

/// Whether the extended-attribute calls relative to a descriptor (Linux
/// 6.13) are there: 1 yes, 0 unknown, -1 no (ENOSYS seen). Read for every
/// item: alone on its cache line, so that no write drags it between processors.
struct alignas(64) AttributeCalls {
    std::atomic<int> state{0};
};

/// The directory whose items one thread fetches in a run (a chunk). Without
/// the *at attribute calls, the l* calls take the bare name from the
/// thread's working directory, moved to fd for the run and put back after.
struct ItemDirectory {
    int fd = -1;                ///< the directory
    int reach = 0;              ///< how the l* calls reach its items; 0 until one is needed
    UniqueFd return_to;         ///< the working directory to put back, when it was moved
    AttributeCalls& calls;      ///< what the walk knows of the attribute calls

    ItemDirectory(int descriptor, AttributeCalls& at_calls) : fd(descriptor), calls(at_calls) {}
    ~ItemDirectory();
    ItemDirectory(const ItemDirectory&) = delete;
    ItemDirectory& operator=(const ItemDirectory&) = delete;
};

/// Fills the item's metadata from its lstat, and identity when not null;
/// present is false when it could not be had (item_error tells why).
/// Allocates nothing: any thread may call it at any time.
void fetch_item_info(ItemDirectory& directory, const char* name, ItemRecord& item, ItemIdentity* identity);
