// One item's metadata in the old system's terms: attribute bits, date and
// time words, size, and the extended-attribute list size.
#pragma once

#include <atomic>

#include "platform/walk/directory_read.h"
#include "platform/system/unique_fd.h"

/// The directory open as fd whose items one thread fetches in a run (a
/// chunk). Where the kernel has no extended-attribute calls relative to a
/// descriptor, the l* calls take the bare name from the thread's own
/// working directory, moved to fd once for the run and put back when the
/// record goes; the path of the directory is never read again.
/// What a walk learns of the kernel at its first item with attributes and
/// every thread of it reads after: whether the extended-attribute calls
/// relative to a descriptor (Linux 6.13) are there. 1 available, 0 unknown,
/// -1 missing (ENOSYS once seen). Read for every item: alone on its cache
/// line, so that nothing the walk writes drags that line between processors.
struct alignas(64) AttributeCalls {
    std::atomic<int> state{0};
};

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

/// Fills the metadata of the item named name in the directory from its
/// lstat, and its identity when identity is not null; present is false when
/// it has gone or could not be read (item_error tells which), and
/// k_attributes_unread is set when its attribute list could not be read. Allocates nothing, so any thread may call it at any time.
void fetch_item_info(ItemDirectory& directory, const char* name, ItemRecord& item, ItemIdentity* identity);
