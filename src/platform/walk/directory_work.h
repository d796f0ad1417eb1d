// One directory work: listed by one thread, its items' metadata fetched in
// chunks by any. Its fields are this unit's and the pool's; everything else
// reads it through the calls below.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/dos_types.h"
#include "platform/system/unique_fd.h"
#include "platform/walk/directory_read.h"
#include "platform/walk/directory_reader.h"
#include "platform/walk/walk_tuning.h"
#include "platform/walk/keeps_rule.h"

struct DirectoryWork;
/// Shared by the traversal and the pool's queue and workers.
using WorkPointer = std::shared_ptr<DirectoryWork>;

/// Which items the walk keeps; no rule keeps every item.
struct WalkKeeps {
    WalkKeepsRule rule = nullptr;    ///< null: every item
    const void* context = nullptr;   ///< for rule
};

/// Where a directory's work stands.
enum WorkState : int { k_queued, k_listing, k_listed };

/// What listing a work found; read once it is listed.
struct WorkResult {
    APIRET error = NO_ERROR;               ///< why listing failed
    int system_error = 0;                  ///< errno of a failed open or identity
    int read_error = 0;                    ///< errno of a read that failed part-way: the items are what it gave
    uint64_t device = 0;                   ///< identity of the directory read
    uint64_t inode = 0;                    ///< the other half of that identity
    std::size_t item_count = 0;            ///< its items, in ascending byte order of names
    std::shared_ptr<UniqueFd> directory;   ///< the open directory, while the work lives
};

struct DirectoryWork {
    std::string host_path;                    ///< the directory, as a host path
    std::string name;                         ///< its name in the parent it is opened from
    std::shared_ptr<UniqueFd> parent;         ///< that parent, until it is opened; null: by path
    WalkKeeps keeps;                          ///< the items the walk keeps
    const DirectoryReader* reader = nullptr;  ///< how the directory is read
    AttributeCalls* calls = nullptr;          ///< what the walk knows of the attribute calls
    std::atomic<int> state{k_queued};         ///< a WorkState
    std::atomic<bool> cancelled{false};       ///< nobody wants the metadata any more
    WorkResult result;                        ///< what listing found, once listed
    std::vector<ItemBlock> blocks;            ///< the items in ascending byte order of names
    std::vector<ItemIdentity> identities;     ///< of the items that may be directories, in order
    std::unique_ptr<uint32_t[]> chunk_identities;  ///< per chunk: its first item's place in identities
    std::size_t chunk = 1;                    ///< items per chunk
    bool chunk_descriptors = false;           ///< each chunk reads through a descriptor of its own
    std::size_t chunk_count = 0;              ///< chunks in all
    std::atomic<std::size_t> next_chunk{0};   ///< the next chunk to hand out
    std::unique_ptr<std::atomic<bool>[]> chunk_done;  ///< one flag per chunk
    std::atomic<bool> queued{false};          ///< workers may take its chunks
};

/// A directory to read: name in parent when parent is open, else host_path.
WorkPointer make_work(const std::string& host_path, const std::string& name, std::shared_ptr<UniqueFd> parent,
                      WalkKeeps keeps, const DirectoryReader& reader, AttributeCalls& calls);
/// How the walk has its directories cut into chunks, as it decided last.
struct ChunkPlan {
    std::size_t smallest = 1;  ///< items per chunk, at least
    std::size_t spread = 1;    ///< chunks a large directory is spread over
};

/// Opens, reads, sorts and chunks the directory; called by the one thread
/// that moved it out of k_queued. Without memory it is listed as failed
/// with ERROR_NOT_ENOUGH_MEMORY.
void list_work(DirectoryWork& work, ReadBuffer& buffer, const WalkTuning& tuning, const ChunkPlan& plan);
/// Runs the next chunk not yet handed out; false when none was left.
bool take_chunk(DirectoryWork& work);
/// Whether every chunk has been handed out.
inline bool chunks_all_taken(const DirectoryWork& work) {
    return work.next_chunk.load(std::memory_order_relaxed) >= work.chunk_count;
}
/// Whether the work has been listed.
bool work_is_listed(const DirectoryWork& work);
/// What listing found; only once listed.
const WorkResult& work_result(const DirectoryWork& work);
/// The item at index of a listed work, in the order of names.
const ItemRecord& work_item(const DirectoryWork& work, std::size_t index);
/// Its name.
const char* work_name(const DirectoryWork& work, std::size_t index);
/// Identity of the k-th item that may be a directory, once its metadata is in.
const ItemIdentity& work_identity(const DirectoryWork& work, std::size_t k);
/// Gives back the memory of the items before index, all handed out.
void release_items_before(DirectoryWork& work, std::size_t index);
/// Nobody wants the work any more: what is left of it is skipped.
void cancel_work(DirectoryWork& work);
/// Whether the walk enters the item: delivered, and a directory by its
/// metadata (search_item_enters), whatever the read said.
bool walk_enters(const ItemRecord& item, const char* name);
