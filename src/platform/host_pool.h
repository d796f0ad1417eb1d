// The worker pool: directories to list and chunks of items whose metadata
// to fetch, taken by any thread; the walk's own thread helps with what it
// waits for.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/host_dir_read.h"
#include "platform/host_internal.h"

/// Where a directory's work stands.
enum WorkState : int { k_queued, k_listing, k_listed };

/// One directory being read: listed by one thread, its metadata fetched in
/// chunks by any.
struct DirectoryWork {
    std::string host_path;                    ///< the directory, as a host path
    std::atomic<int> state{k_queued};         ///< a WorkState
    std::atomic<bool> cancelled{false};       ///< nobody wants the metadata any more
    APIRET error = NO_ERROR;                  ///< why listing failed, once listed
    int open_errno = 0;                       ///< errno of a failed open
    std::string name;                         ///< its name in the parent it is opened from
    std::shared_ptr<UniqueFd> parent;         ///< that parent, until it is opened; null: opened by path
    std::shared_ptr<UniqueFd> directory;      ///< the open directory, while the work lives
    uint64_t device = 0;                      ///< identity of the directory read
    uint64_t inode = 0;                       ///< the other half of that identity
    std::vector<ItemBlock> blocks;            ///< the items in ascending byte order of names
    std::size_t item_count = 0;               ///< items in all the blocks
    std::vector<ItemIdentity> identities;     ///< of the items that may be directories, in order
    std::unique_ptr<uint32_t[]> chunk_identities;  ///< per chunk: its first item's place in identities
    std::size_t chunk = 1;                    ///< items per chunk
    std::size_t chunk_count = 0;              ///< chunks in all
    std::atomic<std::size_t> next_chunk{0};   ///< the next chunk to hand out
    std::unique_ptr<std::atomic<bool>[]> chunk_done;  ///< one flag per chunk
    std::atomic<std::size_t> chunks_left{0};  ///< chunks not yet done
    std::atomic<bool> queued{false};          ///< workers may take its chunks

    DirectoryWork();
    ~DirectoryWork();
    DirectoryWork(const DirectoryWork&) = delete;
    DirectoryWork& operator=(const DirectoryWork&) = delete;
};

/// Shared by the walk, the read-ahead plan and the queue.
using WorkPointer = std::shared_ptr<DirectoryWork>;

/// The item at index, in the order of names.
inline ItemRecord& work_item(DirectoryWork& work, std::size_t index) {
    return work.blocks[index / k_block_items].items[index % k_block_items];
}
/// The same, to read.
inline const ItemRecord& work_item(const DirectoryWork& work, std::size_t index) {
    return work.blocks[index / k_block_items].items[index % k_block_items];
}
/// Its name.
inline const char* work_name(const DirectoryWork& work, std::size_t index) {
    const ItemBlock& block = work.blocks[index / k_block_items];
    return block.names.get() + block.items[index % k_block_items].name_offset;
}

/// Opens, reads and sorts the directory and prepares its chunks; called by
/// the one thread that moved the work out of the queued state.
void list_work(DirectoryWork& work);
/// Whether there are (or can be) worker threads besides the caller's.
bool have_workers();
/// Queues the work: urgent work (the directory the walk is in) goes first.
void enqueue(const WorkPointer& work, bool urgent);
/// Waits, helping, until the work is listed.
void wait_listed(DirectoryWork& work);
/// Waits, helping, until the chunk is done.
void wait_chunk(DirectoryWork& work, std::size_t chunk);
/// Drops the queue's hold on works with nothing left to hand out.
void purge_queue();
/// Waits until no more than count works are alive: until the threads have
/// let go of the works nobody else holds.
void wait_for_works_released(int count);
/// Works alive now, in any state.
int live_work_count();
/// On a worker thread, after a failed allocation that could not be thrown:
/// tells the walk, which ends the run as out of memory when it next waits
/// for the pool, and never returns. On any other thread it returns at once.
void hand_memory_failure_to_walk();
