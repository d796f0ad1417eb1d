// Keeps the walk inside its tree: the directories it is in (and the real
// ones above its start) and the identities its searches found for their
// subdirectories, so that neither a loop nor a swapped link leads it out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/host_pool.h"

/// NO_ERROR when the walk may enter the directory read as work for
/// host_path, which becomes the innermost; ERROR_PATH_NOT_FOUND when it is
/// one the walk is already inside or no longer the one its parent's search
/// found; ERROR_NOT_ENOUGH_MEMORY when that could not be checked.
APIRET enter_directory(const std::string& host_path, const WorkPointer& work);
/// One subdirectory as its parent's search delivered it.
struct ChildIdentity {
    std::string name;   ///< its name
    uint64_t device;    ///< the file system it was on
    uint64_t inode;     ///< its number there
};

/// Keeps, for the check on entering them, the subdirectories in byte order
/// of names that the search of host_path delivered, when that is the
/// innermost directory; complete is false when they could not all be kept,
/// and then none is entered.
void remember_children(const std::string& host_path, std::vector<ChildIdentity>&& children, bool complete);
