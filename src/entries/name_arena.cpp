// The name arena's blocks: each twice the one before up to a largest size,
// chained through their first bytes.
#include "entries/name_arena.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t k_first_name_block = 4096;
constexpr std::size_t k_largest_name_block = 1 << 20;

}  // namespace

bool name_arena_add_block(NameArena* arena, std::size_t size) {
    // Sizes run 4096, 8192 and on up to 1 MiB; a longer request gets a block that just fits it and
    // the link.
    std::size_t block_size = arena->size == 0 ? k_first_name_block : std::min(arena->size * 2, k_largest_name_block);
    if (block_size < sizeof(char*) + size) block_size = sizeof(char*) + size;
    char* block = static_cast<char*>(std::malloc(block_size));
    if (block == nullptr) return false;
    // The link is written before block is replaced; the first block stores null, which ends the
    // destructor's loop.
    std::memcpy(block, &arena->block, sizeof(char*));
    arena->block = block;
    arena->size = block_size;
    arena->used = sizeof(char*);
    return true;
}

void name_arena_release(NameArena* arena) {
    while (arena->block != nullptr) {
        char* previous;
        std::memcpy(&previous, arena->block, sizeof(char*));
        std::free(arena->block);
        arena->block = previous;
    }
    arena->used = 0;
    arena->size = 0;
    arena->last = 0;
}

NameArena::~NameArena() { name_arena_release(this); }
