// The walk's current path as what it is: a stack of the directories it is
// inside, outermost first, each held open, seeded with the real directories
// above its start. The walk says when it enters a subdirectory and when it
// is done with it; a search it did not announce starts a new descent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/host_internal.h"
#include "platform/host_pool.h"

/// One subdirectory as its parent's search delivered it.
struct ChildIdentity {
    std::string name;   ///< its name
    uint64_t device;    ///< the file system it was on
    uint64_t inode;     ///< its number there
};

/// Where the next search goes.
struct NextSearch {
    bool is_child = false;              ///< false: a new descent starts with it
    std::string name;                   ///< a child's name in its parent
    std::string host_path;              ///< a child's host path (for a start: from the search text)
    std::shared_ptr<UniqueFd> parent;   ///< the directory a child is opened from; null when given up
    std::size_t depth = 0;              ///< directories the walk is inside when it enters this one
};

/// The walk's next search: the child it announced, or a new descent.
NextSearch descent_next();
/// Forgets the old descent: what follows is a new start.
void descent_restart();
/// Enters the directory read as work for next, which becomes the innermost:
/// a new descent's start always; a child only when it is still the
/// directory its parent's search delivered under that name and is none of
/// the directories the walk is inside or the real ones above its start.
/// ERROR_PATH_NOT_FOUND when it is refused, ERROR_NOT_ENOUGH_MEMORY when
/// that could not be checked.
APIRET descent_enter(const NextSearch& next, const WorkPointer& work);
/// Keeps, for the check on entering them, the subdirectories in byte order
/// of names that the search of the innermost directory delivered; complete
/// is false when they could not all be kept, and then none is entered.
void descent_remember_children(std::vector<ChildIdentity>&& children, bool complete);
/// Gives up the descriptors of the directories above the innermost: their
/// children are then opened by path. False when none was held.
bool descent_release_descriptors();
