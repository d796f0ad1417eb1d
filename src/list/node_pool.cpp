// The node pool's blocks: each twice the one before, up to a largest size.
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

}  // namespace

// Its nodes follow it in the same allocation.
struct NodeBlock {
    NodeBlock* previous;  ///< the block made before, so all stay reachable
    std::size_t capacity; ///< nodes in it
};
static_assert(sizeof(NodeBlock) % alignof(ListNode) == 0, "the nodes follow the block's header");

bool add_node_block(NodePool& pool) {
    const std::size_t capacity = pool.blocks == nullptr ? k_first_block_nodes
                                 : pool.blocks->capacity < k_largest_block_nodes
                                     ? pool.blocks->capacity * 2
                                     : k_largest_block_nodes;
    void* memory = std::malloc(sizeof(NodeBlock) + capacity * sizeof(ListNode));
    if (memory == nullptr) return false;
    NodeBlock* block = static_cast<NodeBlock*>(memory);
    block->previous = pool.blocks;
    block->capacity = capacity;
    pool.blocks = block;
    pool.next_unused = reinterpret_cast<ListNode*>(block + 1);
    pool.block_end = pool.next_unused + capacity;
    return true;
}
