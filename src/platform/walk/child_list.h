// A directory's subdirectories as its search delivers them, or will: the
// list the walk enters in order and reads ahead from.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/walk/directory_read.h"
#include "platform/walk/directory_work.h"

/// A subdirectory as its parent's search delivered it (or will: the same
/// items, read ahead).
struct TraversalChild {
    std::string name;                     ///< its name in the parent
    std::string host_path;                ///< its host path
    ItemIdentity identity;                ///< what the parent's search found under that name
    bool identified = false;              ///< identity was had: the read took it for a possible directory
    WorkPointer work;                     ///< read ahead, or null
    bool listed = false;                  ///< work was seen listed: what follows is its listing's
    bool failed = false;                  ///< its listing failed
    std::size_t item_count = 0;           ///< its items
    std::size_t items_planned = 0;        ///< items of its work whose metadata has been looked at
    std::size_t identities_planned = 0;   ///< of them, those that may be directories
    std::vector<TraversalChild> children; ///< the subdirectories among them, to read ahead in their turn
};

/// The host path of a child: the one place it is joined.
std::string child_path(const std::string& parent, const std::string& name);
/// Adds the item at index to children when the walk enters it
/// (walk_enters); identity_slot is its place among the items that may be
/// directories. One the read took for none has no identity: it keeps its
/// place and is refused when entered. True when added.
bool add_child(std::vector<TraversalChild>& children, const std::string& parent_path, const DirectoryWork& work,
               std::size_t index, std::size_t identity_slot);
/// Adds the child's subdirectories whose metadata is in, from the last look on.
void plan_children(TraversalChild& child);
/// Cancels what was read ahead for children and theirs; true when any was.
bool drop_children_work(std::vector<TraversalChild>& children);
