// How a walk reads directories: the calls a directory work and the
// traversal make of the file system, behind one interface, so that a test
// can serve a tree from memory through the same walk the program takes.
#pragma once

#include <string>
#include <vector>

#include "platform/walk/directory_read.h"
#include "platform/walk/item_info.h"

class DirectoryReader {
public:
    /// Opens the directory name in the directory open as parent, never
    /// through a link put in its place: a descriptor, or -1 with errno set.
    virtual int open_child(int parent, const char* name) const = 0;
    /// Opens the directory at a host path: a descriptor, or -1 with errno set.
    virtual int open_path(const std::string& host_path) const = 0;
    /// Another descriptor of the open directory, for a chunk of a large one
    /// to read through; -1 when there is none.
    virtual int reopen(int fd) const = 0;
    /// The identity of the open directory; false when it cannot be had.
    virtual bool identify(int fd, ItemIdentity* identity) const = 0;
    /// Every name of the open directory, as read_directory_names gives them,
    /// read through the calling thread's buffer.
    virtual bool read_names(int fd, ReadBuffer& buffer, std::string& names, std::vector<ItemRecord>& items) const = 0;
    /// One item's metadata, as fetch_item_info gives it.
    virtual void fetch(ItemDirectory& directory, const char* name, ItemRecord& item, ItemIdentity* identity) const = 0;
    /// The real directories above the open start, nearest first.
    virtual std::vector<ItemIdentity> directories_above(int fd) const = 0;

protected:
    // Never destroyed through this interface: a reader outlives its walks.
    ~DirectoryReader() = default;
};
// The host's reader, host_directory_reader(), is declared with the walk
// that takes it by default, in dos_search.h.
