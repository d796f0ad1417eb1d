// Directory works and the pool of threads that does them. A work is one
// directory being read: listed by one thread, its items' metadata fetched
// in chunks by any. It is opaque: made, requested, waited for and read
// through the calls below; how the threads share it is the pool's alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/host.h"
#include "platform/host_dir_read.h"
#include "platform/host_internal.h"

struct DirectoryWork;
/// Shared by the walk, the read-ahead plan and the queue.
using WorkPointer = std::shared_ptr<DirectoryWork>;

/// What listing a work found; read once it is listed.
struct WorkResult {
    APIRET error = NO_ERROR;               ///< why listing failed
    int open_errno = 0;                    ///< errno of a failed open
    uint64_t device = 0;                   ///< identity of the directory read
    uint64_t inode = 0;                    ///< the other half of that identity
    std::size_t item_count = 0;            ///< its items, in ascending byte order of names
    std::shared_ptr<UniqueFd> directory;   ///< the open directory, while the work lives
};

/// A directory to read: name in parent when parent is open, else host_path.
WorkPointer make_work(const std::string& host_path, const std::string& name, std::shared_ptr<UniqueFd> parent);
/// The host path it was made for.
const std::string& work_path(const DirectoryWork& work);

/// Requests a work read ahead, by a worker, after more urgent ones.
void request_read_ahead(const WorkPointer& work);
/// Lists the work on this thread now, unless a thread has begun to; then
/// waits for it, helping.
void wait_listed(DirectoryWork& work);
/// Whether the work has been listed.
bool work_is_listed(const DirectoryWork& work);
/// What listing found; only once listed.
const WorkResult& work_result(const DirectoryWork& work);
/// Requests the listed work's metadata with the workers' help first: the
/// walk is in that directory.
void request_items(const WorkPointer& work);
/// Waits, helping, until the item at index has its metadata.
void wait_item(DirectoryWork& work, std::size_t index);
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

/// Whether there are (or can be) worker threads besides the caller's.
bool have_workers();
/// Drops the queue's hold on works with nothing left to hand out.
void purge_queue();
/// Waits until no more than count works are alive: until the threads have
/// let go of the works nobody else holds.
void wait_for_works_released(int count);
/// Works alive now, in any state.
int live_work_count();
/// On a worker thread whose failed allocation could not be thrown: leaves
/// the end of the run to the walk's thread and never returns. Elsewhere
/// it returns at once.
void hand_memory_failure_to_walk();
