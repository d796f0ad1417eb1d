// Directory searches over the host's file system. A search has its
// directory read whole and sorted by the pool, then hands the items out one
// at a time, in order, as soon as their chunk is done; what the walk will
// search next is read ahead. Everything above this file stays
// single-threaded.
#include "platform/host.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include <pthread.h>

#include "platform/host_fakes.h"
#include "platform/host_internal.h"
#include "platform/host_pool.h"
#include "platform/host_read_ahead.h"
#include "platform/host_tree_guard.h"
#include "platform/system_text.h"

namespace {

struct Search {
    bool active = false;
    WorkPointer work;
    std::size_t next = 0;
    const FakeDirectory* fake = nullptr;
    std::size_t next_identity = 0;          ///< of the items that may be directories
    std::vector<ChildIdentity> children;    ///< the subdirectories handed out so far
    bool children_lost = false;             ///< one could not be kept
};

Search* g_search = make_lasting<Search>();

// A child of fork has none of the worker threads, and one of them may have
// held the pool's lock: it starts over with a pool of its own, leaving the
// parent's searches and read-ahead untouched and unfinished.
void forget_searches_in_child() {
    forget_pool_in_child();
    forget_plan_in_child();
    g_search = make_lasting<Search>();
}

void end_search() {
    Search& search = *g_search;
    search.active = false;
    search.fake = nullptr;
    if (search.work) {
        // A search ended before its last item has not seen every child.
        const bool complete = !search.children_lost && search.next >= search.work->item_count;
        remember_children(search.work->host_path, std::move(search.children), complete);
        search.work.reset();
        purge_queue();
    }
    search.next = 0;
    search.next_identity = 0;
    search.children.clear();
    search.children_lost = false;
}

// Keeps the identity of a subdirectory handed out, for the check when the
// walk enters it.
void keep_child(Search& search, const char* name, std::size_t length, const ItemIdentity& identity) {
    if (search.children_lost) return;
    try {
        search.children.push_back({std::string(name, length), identity.device, identity.inode});
    } catch (const std::bad_alloc&) {
        std::vector<ChildIdentity>().swap(search.children);
        search.children_lost = true;
    }
}
void deliver(const char* name, std::size_t length, const ItemRecord& item, FILEFINDBUF4* result) {
    result->fdateLastWrite = item.date;
    result->ftimeLastWrite = item.time;
    result->cbFile = item.size;
    result->attrFile = item.attributes;
    result->cbList = item.ea_list;
    if (length > 255) length = 255;
    result->cchName = static_cast<uint8_t>(length);
    std::memcpy(result->achName, name, length);
    result->achName[length] = '\0';
}

APIRET next_item(FILEFINDBUF4* result, unsigned long* result_count) {
    Search& search = *g_search;
    if (search.fake != nullptr) {
        if (search.next < search.fake->items.size()) {
            *result = search.fake->items[search.next++];
            if (result_count != nullptr) *result_count = 1;
            return NO_ERROR;
        }
    } else if (search.work) {
        DirectoryWork& work = *search.work;
        while (search.next < work.item_count) {
            const std::size_t index = search.next++;
            // A block whose items have all been handed out is not needed
            // again: its memory goes now, not with the whole directory.
            if (index % k_block_items == 0 && index > 0) {
                ItemBlock& done = work.blocks[index / k_block_items - 1];
                done.items.reset();
                done.names.reset();
            }
            wait_chunk(work, index / work.chunk);
            const ItemRecord& item = work_item(work, index);
            const char* name = work_name(work, index);
            const bool may_be_directory = item_may_be_directory(item);
            const std::size_t identity = may_be_directory ? search.next_identity++ : 0;
            if (!item.present) continue;
            if (may_be_directory && (item.attributes & FILE_DIRECTORY))
                keep_child(search, name, item.name_length, work.identities[identity]);
            deliver(name, item.name_length, item, result);
            if (result_count != nullptr) *result_count = 1;
            return NO_ERROR;
        }
    }
    // The end of a search releases all it held.
    end_search();
    if (result_count != nullptr) *result_count = 0;
    return ERROR_NO_MORE_FILES;
}

// Drops what was read ahead and waits until the threads have let go of it;
// false when nothing was read ahead.
bool release_read_ahead() {
    if (!drop_read_ahead()) return false;
    purge_queue();
    wait_for_live_works(g_search->work ? 1 : 0);
    return true;
}

APIRET try_host_search(const std::string& directory_text) {
    std::string host_path;
    if (!host_translate_path(directory_text, &host_path)) {
        cancel_plan();
        return ERROR_PATH_NOT_FOUND;
    }
    // Times read ahead under another zone are wrong now.
    if (host_time_sync_zone()) cancel_plan();
    bool following = false;
    bool children_planned = false;
    WorkPointer work = planned_work(host_path, &following, &children_planned);
    if (work) {
        wait_listed(*work);
        // A descriptor or memory limit met while reading ahead is no answer:
        // try again.
        if (work->open_errno == EMFILE || work->open_errno == ENFILE || work->error == ERROR_NOT_ENOUGH_MEMORY)
            work.reset();
    }
    if (!work) {
        work = std::make_shared<DirectoryWork>();
        work->host_path = host_path;
        work->state.store(k_listing, std::memory_order_relaxed);
        list_work(*work);
    }
    APIRET rc = work->error;
    if (work->open_errno == EMFILE || work->open_errno == ENFILE) rc = ERROR_TOO_MANY_OPEN_FILES;
    if (rc == NO_ERROR) rc = enter_directory(host_path, work);
    if (rc != NO_ERROR) {
        work->cancelled.store(true, std::memory_order_relaxed);
        return rc == ERROR_NOT_ENOUGH_MEMORY || rc == ERROR_TOO_MANY_OPEN_FILES ? rc : ERROR_PATH_NOT_FOUND;
    }
    // Entered: from here on a failed allocation only costs speed.
    try {
        if (have_workers() && work->chunk_count > 1) enqueue(work, true);
    } catch (const std::bad_alloc&) {
        // the walk's own thread runs every chunk
    }
    try {
        extend_plan(*work, following, children_planned);
    } catch (const std::bad_alloc&) {
        cancel_plan();
    }
    g_search->active = true;
    g_search->work = std::move(work);
    return NO_ERROR;
}

// A directory that does not fit in memory is tried once more after what was
// read ahead is given back, so that reading ahead never costs a listing.
APIRET start_host_search(const std::string& directory_text) {
    static const bool registered = pthread_atfork(nullptr, nullptr, forget_searches_in_child) == 0;
    (void)registered;
    for (int attempt = 0;; ++attempt) {
        APIRET rc;
        try {
            rc = try_host_search(directory_text);
        } catch (const std::bad_alloc&) {
            rc = ERROR_NOT_ENOUGH_MEMORY;
        }
        if (rc != ERROR_NOT_ENOUGH_MEMORY || attempt > 0 || !release_read_ahead()) return rc;
    }
}

APIRET find_first(const char* search_text, FILEFINDBUF4* result, unsigned long* result_count) {
    const std::string text = search_text;
    std::size_t cut = text.size();
    while (cut > 0 && !is_separator(text[cut - 1])) --cut;
    // "C:*.*" names the current directory of C:.
    if (cut == 0 && text.size() >= 2 && text[1] == ':') cut = 2;
    const std::string directory_text = text.substr(0, cut);

    if (fake_directories_in_use()) {
        // The table is keyed by the directory part without its separator.
        std::string key = directory_text;
        if (!key.empty() && is_separator(key.back())) key.pop_back();
        const FakeDirectory* fake = find_fake_directory(key);
        if (fake == nullptr) return ERROR_PATH_NOT_FOUND;
        g_search->active = true;
        g_search->fake = fake;
        return next_item(result, result_count);
    }
    const APIRET rc = start_host_search(directory_text);
    if (rc != NO_ERROR) return rc;
    return next_item(result, result_count);
}

}  // namespace

APIRET DosFindFirst(const char* search_text, HDIR* handle, unsigned long attribute_mask, FILEFINDBUF4* result,
                    unsigned long result_length, unsigned long* result_count, unsigned long info_level) {
    // Every search delivers every item, with its list size: the walk asks
    // for nothing else.
    (void)attribute_mask;
    (void)info_level;
    const AllocationMayFail soft;
    end_search();
    if (result_count != nullptr) *result_count = 0;
    if (search_text == nullptr || result == nullptr || result_length < sizeof(FILEFINDBUF4))
        return ERROR_BUFFER_OVERFLOW;
    if (handle != nullptr) *handle = HDIR_SYSTEM;

    try {
        return find_first(search_text, result, result_count);
    } catch (const std::bad_alloc&) {
        end_search();
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

APIRET DosFindNext(HDIR handle, FILEFINDBUF4* result, unsigned long result_length, unsigned long* result_count) {
    if (result_count != nullptr) *result_count = 0;
    if (handle != HDIR_SYSTEM || !g_search->active) return ERROR_INVALID_HANDLE;
    if (result == nullptr || result_length < sizeof(FILEFINDBUF4)) return ERROR_BUFFER_OVERFLOW;
    const AllocationMayFail soft;
    return next_item(result, result_count);
}

bool host_release_memory() { return release_read_ahead(); }

void host_search_pause() {
    // What was read ahead may be stale when the walk goes on; it is read again.
    drop_read_ahead();
    purge_queue();
}

void host_end_search() {
    end_search();
    cancel_plan();
}

int host_open_search_count() {
    // Directories read ahead for a walk that went elsewhere finish on their
    // own; wait for them so the answer does not depend on timing.
    cancel_plan();
    purge_queue();
    const int own = g_search->work ? 1 : 0;
    wait_for_live_works(own);
    return (g_search->active ? 1 : 0) + live_work_count() - own;
}
