// The node pool's blocks and the free list of released nodes.
#include "list/node_pool.h"

#include <cstddef>
#include <cstdlib>

namespace {

// Nodes come from blocks of many, taken from malloc (a node that cannot be
// had is a null result the caller answers, never a failure of operator
// new); a released node waits on a free list for the next. The first block
// is small, so that a short listing takes little memory, and each next one
// twice the last up to a largest size: a directory of a million entries
// then costs a few hundred allocations for its nodes, and no allocator
// overhead on each.
constexpr std::size_t k_first_block_nodes = 64;
constexpr std::size_t k_largest_block_nodes = 4096;

// Its nodes follow it in the same allocation.
struct NodeBlock {
    NodeBlock* previous;  ///< the block made before, so all stay reachable
    std::size_t capacity; ///< nodes in it
};
static_assert(sizeof(NodeBlock) % alignof(ListNode) == 0, "the nodes follow the block's header");

NodeBlock* g_node_blocks = nullptr;
std::size_t g_nodes_used = 0;      // of the newest block
ListNode* g_free_nodes = nullptr;  // linked through next

ListNode* block_nodes(NodeBlock* block) { return reinterpret_cast<ListNode*>(block + 1); }

}  // namespace

ListNode* make_node(ListNode* next, ListNode* prev, void* payload) {
    ListNode* node = g_free_nodes;
    if (node != nullptr) {
        g_free_nodes = node->next;
    } else {
        if (g_node_blocks == nullptr || g_nodes_used == g_node_blocks->capacity) {
            const std::size_t capacity = g_node_blocks == nullptr ? k_first_block_nodes
                                         : g_node_blocks->capacity < k_largest_block_nodes
                                             ? g_node_blocks->capacity * 2
                                             : k_largest_block_nodes;
            void* memory = std::malloc(sizeof(NodeBlock) + capacity * sizeof(ListNode));
            if (memory == nullptr) return nullptr;
            NodeBlock* block = static_cast<NodeBlock*>(memory);
            block->previous = g_node_blocks;
            block->capacity = capacity;
            g_node_blocks = block;
            g_nodes_used = 0;
        }
        node = &block_nodes(g_node_blocks)[g_nodes_used++];
    }
    *node = ListNode{next, prev, payload};
    return node;
}

void free_node(ListNode* node) {
    node->next = g_free_nodes;
    node->prev = nullptr;
    node->payload = nullptr;
    g_free_nodes = node;
}
