// The position index's room, grown by doubling, and its rebuild.
#include "list/position_index.h"

#include <cstddef>
#include <cstdlib>

void release_index(PositionIndex& index) {
    std::free(index.nodes);
    index.nodes = nullptr;
    index.capacity = 0;
    // An empty list has no entries to mismatch, so ensure_index succeeds without allocating.
    index.valid = true;
}

bool grow_index(PositionIndex& index, int needed) {
    // From 16, a need of 100 gives 128; above 2^29 it takes needed itself, since doubling 2^30
    // would overflow int.
    int capacity = index.capacity < 16 ? 16 : index.capacity;
    while (capacity < needed) capacity = capacity > (1 << 29) ? needed : capacity * 2;
    void* grown = std::realloc(index.nodes, static_cast<std::size_t>(capacity) * sizeof(ListNode*));
    // A failed realloc keeps the old block, so nodes and capacity still agree.
    if (grown == nullptr) return false;
    index.nodes = static_cast<ListNode**>(grown);
    index.capacity = capacity;
    return true;
}

bool rebuild_index(PositionIndex& index, ListNode* first, int count) {
    if (!reserve_index(index, count)) return false;
    ListNode* node = first;
    for (int position = 0; position < count; ++position, node = node->next) index.nodes[position] = node;
    // Set only once every entry is written.
    index.valid = true;
    return true;
}
