// One directory work: opened from its parent (or by path), read whole and
// sorted, its items' metadata fetched chunk by chunk.
#include "platform/walk/directory_work.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/walk/item_info.h"
#include "platform/walk/step_memory.h"

namespace {

bool item_kind_known(const ItemRecord& item) { return !item_may_be_directory(item) || item_read_as_directory(item); }

// The keep rule, asked before the sort of each item whose kind the read
// gave: one dropped is neither sorted nor stored and costs no call (a
// search by name drops nearly every item).
void keep_what_the_walk_keeps(const WalkKeeps& keeps, const std::string& names, std::vector<ItemRecord>& items) {
    if (keeps.rule == nullptr) return;
    std::size_t kept = 0;
    for (const ItemRecord& item : items) {
        if (item_kind_known(item) &&
            !keeps.rule(keeps.context, names.data() + item.name_offset, item.name_length, item_read_as_directory(item)))
            continue;
        items[kept++] = item;
    }
    items.resize(kept);
}

ItemRecord& item_at(DirectoryWork& work, std::size_t index) {
    return work.blocks[index / k_block_items].items[index % k_block_items];
}

void run_chunk(DirectoryWork& work, std::size_t chunk) {
    if (!work.cancelled.load(std::memory_order_relaxed)) {
        const std::size_t begin = chunk * work.chunk;
        const std::size_t end = std::min(begin + work.chunk, work.result.item_count);
        int fd = work.result.directory->get();
        UniqueFd own;
        // A large directory's threads would contend for one open file's reference count.
        if (work.chunk_descriptors) {
            own.reset(work.reader->reopen(fd));
            if (own.get() >= 0) fd = own.get();
        }
        ItemDirectory directory(fd, *work.calls);
        std::size_t identity = work.chunk_identities[chunk];
        for (std::size_t index = begin; index < end; ++index) {
            ItemRecord& item = item_at(work, index);
            const char* name = work_name(work, index);
            const bool may_be_directory = item_may_be_directory(item);
            ItemIdentity* wanted = may_be_directory ? &work.identities[identity++] : nullptr;
            // Asked again when the read did not give its kind, or it changed.
            const bool kind_known = item_kind_known(item);
            work.reader->fetch(directory, name, item, wanted);
            const bool is_directory = (item.attributes & FILE_DIRECTORY) != 0;
            if (work.keeps.rule != nullptr && item.present && (!kind_known || is_directory != may_be_directory) &&
                !work.keeps.rule(work.keeps.context, name, item.name_length, is_directory))
                set_item_missing(item, 0);
        }
    }
    // Release: whoever sees the flag sees the chunk's items.
    work.chunk_done[chunk].store(true, std::memory_order_release);
}

}  // namespace

WorkPointer make_work(const std::string& host_path, const std::string& name, std::shared_ptr<UniqueFd> parent,
                      WalkKeeps keeps, const DirectoryReader& reader, AttributeCalls& calls) {
    WorkPointer work = std::make_shared<DirectoryWork>();
    work->host_path = host_path;
    work->name = name;
    work->parent = std::move(parent);
    work->keeps = keeps;
    work->reader = &reader;
    work->calls = &calls;
    return work;
}

namespace {

// Small directories are one chunk, large ones a few per thread.
void make_chunks(DirectoryWork& work, const WalkTuning& tuning, const ChunkPlan& plan) {
    const std::size_t count = work.result.item_count;
    work.chunk = std::clamp<std::size_t>(count / plan.spread, plan.smallest, std::max(plan.smallest, tuning.largest_chunk));
    work.chunk_descriptors = count >= tuning.private_descriptor_items;
    work.chunk_count = (count + work.chunk - 1) / work.chunk;
    work.chunk_done.reset(new std::atomic<bool>[std::max<std::size_t>(work.chunk_count, 1)]);
    work.chunk_identities.reset(new uint32_t[std::max<std::size_t>(work.chunk_count, 1)]);
    std::size_t directories = 0;
    for (std::size_t index = 0; index < count; ++index) {
        if (index % work.chunk == 0) work.chunk_identities[index / work.chunk] = static_cast<uint32_t>(directories);
        if (item_may_be_directory(work_item(work, index))) ++directories;
    }
    work.identities.resize(directories);
}

// Reads the open directory's items into the work, sorted.
void read_items(DirectoryWork& work, UniqueFd& opened, ReadBuffer& buffer, const ItemIdentity& identity) {
    std::string names;
    std::vector<ItemRecord> items;
    // A read failing part-way keeps what it gave, and the failure is told.
    errno = 0;
    if (!work.reader->read_names(opened.get(), buffer, names, items)) work.result.read_error = errno != 0 ? errno : EIO;
    work.result.device = identity.device;
    work.result.inode = identity.inode;
    keep_what_the_walk_keeps(work.keeps, names, items);
    work.result.item_count = items.size();
    sort_into_blocks(names, items, work.blocks);
    // Held while the work lives: chunks read through it, children open from it.
    work.result.directory = std::make_shared<UniqueFd>(std::move(opened));
}

void forget_items(DirectoryWork& work) {
    std::vector<ItemBlock>().swap(work.blocks);
    std::vector<ItemIdentity>().swap(work.identities);
    work.result.item_count = 0;
    work.chunk_count = 0;
    work.chunk_done.reset();
    work.chunk_identities.reset();
    work.result.directory.reset();
}

}  // namespace

void list_work(DirectoryWork& work, ReadBuffer& buffer, const WalkTuning& tuning, const ChunkPlan& plan) {
    // From its parent when held: no path resolved again, no link followed.
    const DirectoryReader& reader = *work.reader;
    UniqueFd opened(work.parent ? reader.open_child(work.parent->get(), work.name.c_str())
                                : reader.open_path(work.host_path));
    const int open_errno = errno;
    work.parent.reset();
    ItemIdentity identity{};
    if (opened.get() < 0) {
        work.result.system_error = open_errno;
        work.result.error = ERROR_PATH_NOT_FOUND;
    } else if (!reader.identify(opened.get(), &identity)) {
        work.result.system_error = errno != 0 ? errno : EIO;
        work.result.error = ERROR_PATH_NOT_FOUND;
    } else if (!step_fits_in_memory([&] {
                   read_items(work, opened, buffer, identity);
                   make_chunks(work, tuning, plan);
               })) {
        work.result.error = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (work.result.error != NO_ERROR) forget_items(work);
    for (std::size_t c = 0; c < work.chunk_count; ++c) work.chunk_done[c].store(false, std::memory_order_relaxed);
    // Release: whoever sees it listed sees what listing found.
    work.state.store(k_listed, std::memory_order_release);
}

bool take_chunk(DirectoryWork& work) {
    if (chunks_all_taken(work)) return false;
    const std::size_t chunk = work.next_chunk.fetch_add(1, std::memory_order_relaxed);
    if (chunk >= work.chunk_count) return false;
    run_chunk(work, chunk);
    return true;
}

bool work_is_listed(const DirectoryWork& work) { return work.state.load(std::memory_order_acquire) == k_listed; }

const WorkResult& work_result(const DirectoryWork& work) { return work.result; }

const ItemRecord& work_item(const DirectoryWork& work, std::size_t index) {
    return work.blocks[index / k_block_items].items[index % k_block_items];
}

const char* work_name(const DirectoryWork& work, std::size_t index) {
    const ItemBlock& block = work.blocks[index / k_block_items];
    return block.names.get() + block.items[index % k_block_items].name_offset;
}

const ItemIdentity& work_identity(const DirectoryWork& work, std::size_t k) { return work.identities[k]; }

void release_items_before(DirectoryWork& work, std::size_t index) {
    // A block goes once all its items are out.
    if (index % k_block_items != 0 || index == 0) return;
    ItemBlock& done = work.blocks[index / k_block_items - 1];
    done.items.reset();
    done.names.reset();
}

void cancel_work(DirectoryWork& work) { work.cancelled.store(true, std::memory_order_relaxed); }

bool walk_enters(const ItemRecord& item, const char* name) {
    return item.present && search_item_enters((item.attributes & FILE_DIRECTORY) != 0, name, item.name_length);
}
