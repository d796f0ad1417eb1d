// The nodes of every list, from one pool for the whole store, which the
// store's table holds. Used by the list store only.
#pragma once

/// One element of a list, or one of its two sentinels.
struct ListNode {
    ListNode* next;  ///< following node; the tail sentinel points to itself
    ListNode* prev;  ///< preceding node; null in the head sentinel
    void* payload;   ///< the element's block; null in the sentinels
};

/// Where the next node comes from: released nodes first, then the unused
/// rest of the newest block. Seen here so that taking and releasing a node
/// costs no call: every append and every removal does it.
struct NodeBlock;
struct NodePool {
    ListNode* free_nodes;   ///< released nodes, linked through next
    ListNode* next_unused;  ///< the newest block's first node never given out
    ListNode* block_end;    ///< the end of the newest block's nodes
    NodeBlock* blocks;      ///< the newest block; each links to the one before
};

/// Makes a new block the pool's newest, its nodes unused; false when no
/// memory is left for one.
bool add_node_block(NodePool& pool);

/// A node holding the three values; null when no memory is left for one.
inline ListNode* make_node(NodePool& pool, ListNode* next, ListNode* prev, void* payload) {
    ListNode* node = pool.free_nodes;
    if (node != nullptr) {
        pool.free_nodes = node->next;
    } else {
        if (pool.next_unused == pool.block_end && !add_node_block(pool)) return nullptr;
        node = pool.next_unused++;
    }
    *node = ListNode{next, prev, payload};
    return node;
}

/// Keeps the node for a later make_node; its values are cleared.
inline void free_node(NodePool& pool, ListNode* node) {
    *node = ListNode{pool.free_nodes, nullptr, nullptr};
    pool.free_nodes = node;
}
