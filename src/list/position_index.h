// A list's position index: the node at each position, so that lookups by
// position cost constant time while the list does not change. Used by the
// list store only.
#pragma once

#include "list/node_pool.h"

/// The nodes of one list in order, when valid; everything in it is
/// trivially destructible, as the list store needs.
struct PositionIndex {
    ListNode** nodes;  ///< nodes[0 .. count-1] when valid
    int capacity;      ///< room at nodes
    bool valid;        ///< whether nodes matches the list
};

/// Frees the nodes' room; the index is then that of an empty list, valid.
void release_index(PositionIndex& index);
/// Grows the room to at least needed nodes; false when no memory is left.
bool grow_index(PositionIndex& index, int needed);
/// Fills the index from the count nodes that start at first; false when no
/// memory is left for it.
bool rebuild_index(PositionIndex& index, ListNode* first, int count);

/// Room for at least needed nodes; false when no memory is left.
inline bool reserve_index(PositionIndex& index, int needed) {
    return needed <= index.capacity || grow_index(index, needed);
}
/// Brings the index up to date with a list of count nodes from first; false
/// when no memory is left, in which case callers walk the links instead.
inline bool ensure_index(PositionIndex& index, ListNode* first, int count) {
    return index.valid || rebuild_index(index, first, count);
}
