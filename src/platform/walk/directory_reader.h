// The calls a walk makes of the file system, behind one interface, so that
// a test can serve a tree through the same walk.
#pragma once

#include <string>
#include <vector>

#include "platform/walk/directory_read.h"
#include "platform/walk/item_info.h"

class DirectoryReader {
public:
    /// Opens name in parent, never through a link: a descriptor, or -1 and errno.
    virtual int open_child(int parent, const char* name) const = 0;
    /// Opens the directory at a host path: a descriptor, or -1 and errno.
    virtual int open_path(const std::string& host_path) const = 0;
    /// Another descriptor of it, for a large one's chunk; -1 when none.
    virtual int reopen(int fd) const = 0;
    /// The identity of the open directory; false when it cannot be had.
    virtual bool identify(int fd, ItemIdentity* identity) const = 0;
    /// Every name, as read_directory_names gives them.
    virtual bool read_names(int fd, ReadBuffer& buffer, std::string& names, std::vector<ItemRecord>& items) const = 0;
    /// One item's metadata, as fetch_item_info gives it.
    virtual void fetch(ItemDirectory& directory, const char* name, ItemRecord& item, ItemIdentity* identity) const = 0;
    /// The real directories above the open start, nearest first.
    virtual std::vector<ItemIdentity> directories_above(int fd) const = 0;

protected:
    // Never destroyed through this interface: a reader outlives its walks.
    ~DirectoryReader() = default;
};
// host_directory_reader() is declared in dos_search.h, beside HostWalk.
