// Inside a directory work, for the two files that share it: the work
// itself (host_work.cpp) and the pool that runs its steps (host_pool.cpp).
// Nothing else sees these fields.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/host_pool.h"

/// Where a directory's work stands.
enum WorkState : int { k_queued, k_listing, k_listed };

struct DirectoryWork {
    std::string host_path;                    ///< the directory, as a host path
    std::string name;                         ///< its name in the parent it is opened from
    std::shared_ptr<UniqueFd> parent;         ///< that parent, until it is opened; null: by path
    WalkKeepsRule keeps = nullptr;            ///< the items the walk keeps; null: all
    const void* keeps_context = nullptr;      ///< for keeps
    std::atomic<int> state{k_queued};         ///< a WorkState
    std::atomic<bool> cancelled{false};       ///< nobody wants the metadata any more
    WorkResult result;                        ///< what listing found, once listed
    std::vector<ItemBlock> blocks;            ///< the items in ascending byte order of names
    std::vector<ItemIdentity> identities;     ///< of the items that may be directories, in order
    std::unique_ptr<uint32_t[]> chunk_identities;  ///< per chunk: its first item's place in identities
    std::size_t chunk = 1;                    ///< items per chunk
    std::size_t chunk_count = 0;              ///< chunks in all
    std::atomic<std::size_t> next_chunk{0};   ///< the next chunk to hand out
    std::unique_ptr<std::atomic<bool>[]> chunk_done;  ///< one flag per chunk
    std::atomic<bool> queued{false};          ///< workers may take its chunks

    DirectoryWork();
    ~DirectoryWork();
    DirectoryWork(const DirectoryWork&) = delete;
    DirectoryWork& operator=(const DirectoryWork&) = delete;
};

/// Opens, reads and sorts the directory and prepares its chunks; called by
/// the one thread that moved the work out of the queued state.
void list_work(DirectoryWork& work);
/// Runs the next chunk not yet handed out; false when none was left.
bool take_chunk(DirectoryWork& work);
/// Whether every chunk has been handed out.
inline bool chunks_all_taken(const DirectoryWork& work) {
    return work.next_chunk.load(std::memory_order_relaxed) >= work.chunk_count;
}
