// Blocks of names: one directory's entry names copied into a few heap
// blocks and released together, instead of one allocation for each name.
#pragma once

#include <cstddef>

/// Names of one directory's entries; every block goes when the arena goes.
struct NameArena {
    char* block = nullptr;      ///< the newest block; it starts with a pointer to the one before
    std::size_t used = 0;       ///< bytes of it in use
    std::size_t size = 0;       ///< its size in bytes
    std::size_t last = 0;       ///< where the room given out last starts in it

    NameArena() = default;
    ~NameArena();
    NameArena(const NameArena&) = delete;
    NameArena& operator=(const NameArena&) = delete;
};

/// Gives back every block: the arena is empty again, as when made.
void name_arena_release(NameArena* arena);

/// Makes a new block of room for at least size bytes the newest; false
/// when no memory is left for one.
bool name_arena_add_block(NameArena* arena, std::size_t size);

/// Room for size bytes that stays where it is until the arena goes; null
/// when no block can be had. Inline, as every entry's name takes room.
inline char* name_arena_room(NameArena* arena, std::size_t size) {
    if ((arena->block == nullptr || arena->used + size > arena->size) && !name_arena_add_block(arena, size))
        return nullptr;
    arena->last = arena->used;
    arena->used += size;
    return arena->block + arena->last;
}
