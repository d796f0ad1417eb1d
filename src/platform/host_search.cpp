// Directory searches over the host's file system. A search has its
// directory read whole and sorted by the pool, then hands the items out one
// at a time, in order, as soon as their chunk is done; what the walk will
// search next is read ahead. Which directory a search is of, the descent
// knows: the walk announces each subdirectory it enters. Everything above
// this file stays single-threaded.
#include "platform/host.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "platform/host_descent.h"
#include "platform/host_directory_source.h"
#include "platform/host_internal.h"
#include "platform/host_pool.h"
#include "platform/host_read_ahead.h"
#include "platform/system_text.h"

namespace {

struct Search {
    bool active = false;
    const DirectorySource* source = nullptr;  ///< set: searches come from it
    WorkPointer work;
    std::size_t next = 0;
    std::size_t next_identity = 0;          ///< of the items that may be directories
    std::vector<ChildIdentity> children;    ///< the subdirectories handed out so far
    bool children_lost = false;             ///< one could not be kept
};

Search* g_search = make_lasting<Search>();

void end_search() {
    Search& search = *g_search;
    search.active = false;
    if (search.work) {
        // A search ended before its last item has not seen every child.
        const bool complete = !search.children_lost && search.next >= work_result(*search.work).item_count;
        descent_remember_children(std::move(search.children), complete);
        // Nobody needs the rest of a search ended early.
        if (search.next < work_result(*search.work).item_count) cancel_work(*search.work);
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

APIRET next_item(FILEFINDBUF4* result) {
    Search& search = *g_search;
    if (search.work) {
        DirectoryWork& work = *search.work;
        while (search.next < work_result(work).item_count) {
            const std::size_t index = search.next++;
            // What has been handed out is not needed again: its memory goes
            // now, not with the whole directory.
            release_items_before(work, index);
            wait_item(work, index);
            const ItemRecord& item = work_item(work, index);
            const char* name = work_name(work, index);
            const bool may_be_directory = item_may_be_directory(item);
            const std::size_t identity = may_be_directory ? search.next_identity++ : 0;
            if (!item.present) continue;
            if (may_be_directory && (item.attributes & FILE_DIRECTORY))
                keep_child(search, name, item.name_length, work_identity(work, identity));
            deliver(name, item.name_length, item, result);
            return NO_ERROR;
        }
    }
    // The end of a search releases all it held.
    end_search();
    return ERROR_NO_MORE_FILES;
}

// Drops what was read ahead and waits until the threads have let go of it;
// false when nothing was read ahead.
bool release_read_ahead() {
    if (!drop_read_ahead()) return false;
    purge_queue();
    wait_for_works_released(g_search->work ? 1 : 0);
    return true;
}

bool out_of_descriptors(const DirectoryWork& work) {
    const int error = work_result(work).open_errno;
    return error == EMFILE || error == ENFILE;
}

// Reads the directory next names on this thread, unless it was read ahead.
WorkPointer read_directory(const NextSearch& next, bool from_plan, bool* children_planned) {
    WorkPointer work = next.is_child && from_plan ? planned_work(next.depth, next.name, children_planned) : nullptr;
    if (work) {
        wait_listed(*work);
        // A descriptor or memory limit met while reading ahead is no answer:
        // try again.
        if (out_of_descriptors(*work) || work_result(*work).error == ERROR_NOT_ENOUGH_MEMORY) work.reset();
    }
    if (!work) {
        work = make_work(next.host_path, next.name, next.parent);
        wait_listed(*work);
    }
    return work;
}

APIRET try_host_search(const std::string& directory_text) {
    NextSearch next = descent_next();
    if (!next.is_child) {
        cancel_plan();
        descent_restart();
        if (!host_translate_path(directory_text, &next.host_path)) return ERROR_PATH_NOT_FOUND;
    }
    // Times read ahead under another zone are wrong now.
    if (host_time_sync_zone()) cancel_plan();
    bool children_planned = false;
    WorkPointer work = read_directory(next, true, &children_planned);
    // Out of descriptors: what was read ahead and the directories above
    // this one give theirs back, and it is tried once more.
    if (out_of_descriptors(*work)) {
        work.reset();  // a work held here would be waited for
        drop_read_ahead();
        descent_release_descriptors();
        // A worker may still hold a finished work, and its descriptor.
        purge_queue();
        wait_for_works_released(planned_works());
        if (next.is_child) next = descent_next();
        work = read_directory(next, false, &children_planned);
    }
    APIRET rc = work_result(*work).error;
    if (out_of_descriptors(*work)) rc = ERROR_TOO_MANY_OPEN_FILES;
    if (rc == NO_ERROR) rc = descent_enter(next, work);
    if (rc != NO_ERROR) {
        cancel_work(*work);
        return rc == ERROR_NOT_ENOUGH_MEMORY || rc == ERROR_TOO_MANY_OPEN_FILES ? rc : ERROR_PATH_NOT_FOUND;
    }
    // Entered: from here on a failed allocation only costs speed.
    try {
        request_items(work);
    } catch (const std::bad_alloc&) {
        // the walk's own thread runs every chunk
    }
    try {
        extend_plan(*work, next.depth, next.is_child, children_planned);
    } catch (const std::bad_alloc&) {
        cancel_plan();
    }
    g_search->active = true;
    g_search->work = std::move(work);
    return NO_ERROR;
}

APIRET attempt_host_search(const std::string& directory_text) {
    try {
        return try_host_search(directory_text);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// The directory part of a search text: all but its last component.
std::string directory_of(const std::string& text) {
    std::size_t cut = text.size();
    while (cut > 0 && !is_separator(text[cut - 1])) --cut;
    // "C:*.*" names the current directory of C:.
    if (cut == 0 && text.size() >= 2 && text[1] == ':') cut = 2;
    return text.substr(0, cut);
}

APIRET find_first(const char* search_text, FILEFINDBUF4* result) {
    Search& search = *g_search;
    if (search.source != nullptr) {
        const APIRET rc = search.source->find_first(search_text, result);
        search.active = rc == NO_ERROR;
        return rc;
    }
    const std::string directory_text = directory_of(search_text);
    // A directory that does not fit in memory is tried once more after what
    // was read ahead is given back, so that reading ahead never costs a
    // listing.
    APIRET rc = NO_ERROR;
    const bool found = host_retry_after_release([&] {
        rc = attempt_host_search(directory_text);
        return rc != ERROR_NOT_ENOUGH_MEMORY;
    });
    if (!found) return ERROR_NOT_ENOUGH_MEMORY;
    if (rc != NO_ERROR) return rc;
    return next_item(result);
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
    APIRET rc;
    try {
        rc = find_first(search_text, result);
    } catch (const std::bad_alloc&) {
        end_search();
        rc = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (rc == NO_ERROR && result_count != nullptr) *result_count = 1;
    return rc;
}

APIRET DosFindNext(HDIR handle, FILEFINDBUF4* result, unsigned long result_length, unsigned long* result_count) {
    if (result_count != nullptr) *result_count = 0;
    Search& search = *g_search;
    if (handle != HDIR_SYSTEM || !search.active) return ERROR_INVALID_HANDLE;
    if (result == nullptr || result_length < sizeof(FILEFINDBUF4)) return ERROR_BUFFER_OVERFLOW;
    const AllocationMayFail soft;
    APIRET rc;
    if (search.source != nullptr) {
        rc = search.source->find_next(result);
        if (rc != NO_ERROR) search.active = false;
    } else {
        rc = next_item(result);
    }
    if (rc == NO_ERROR && result_count != nullptr) *result_count = 1;
    return rc;
}

bool host_release_memory() { return release_read_ahead(); }

void host_search_pause() {
    // What was read ahead may be stale when the walk goes on; it is read again.
    drop_read_ahead();
    purge_queue();
}

void host_set_directory_source(const DirectorySource* source) {
    end_search();
    cancel_plan();
    descent_restart();
    g_search->source = source;
}

int host_open_search_count() {
    purge_queue();
    const int own = g_search->work ? 1 : 0;
    wait_for_works_released(own + planned_works());
    return (g_search->active ? 1 : 0) + live_work_count() - own;
}
