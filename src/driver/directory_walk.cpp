// The directory walk: one directory listed at a time (header, search,
// order, print, totals), then its subdirectories, depth first, each entered
// through the walk the start directory's listing owns.
#include "driver/directory_walk.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "driver/walk_selection.h"
#include "entries/file_entry.h"
#include "entries/sort_orders.h"
#include "list/list_store.h"
#include "platform/host.h"
#include "platform/system_text.h"
#include "screen/entry_line.h"
#include "screen/header_summary.h"
#include "screen/output_stream.h"
#include "screen/pager.h"

namespace {

// Hidden, system and directory items too.
constexpr unsigned long k_every_item = FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY | FILE_ARCHIVED;

// Releases the list and its handle; the names go with the directory's
// arena.
int release_directory_list(int handle) { return l_free(handle); }


// Whatever leaves the listing incomplete is told on standard error, after
// what was listed before it, and the run ends with status 1. Once standard
// output has failed, that failure is the one the run tells.
void report_failure(std::string_view message, std::string_view detail, std::string_view tail = {}) {
    if (host_failure_written_next()) out_flush();
    if (out_write_error() != 0) return;
    host_report_failure(message, detail, tail);
}

// The walk's failures, as it delivers them: kept for the directory being
// listed, and named once its listing is gathered.
void note_unread(void* state, const SearchFailure& failure) {
    static_cast<RunState*>(state)->unread.push_back(failure);
}

// What the directory's search could not read, each named by its path as
// the listing shows it.
void report_unread(RunState& state, const char* directory) {
    std::string path;
    for (const SearchFailure& failure : state.unread) {
        path = directory;
        if (!failure.name.empty()) {
            end_with_separator(path);
            path += failure.name;
        }
        report_failure("cannot read '" + path + "': ", std::strerror(failure.error));
    }
    state.unread.clear();
}

// A directory that cannot be held in memory shows only its header, as the
// old system had it.
int directory_lost(int handle, const char* directory) {
    if (handle != -1) release_directory_list(handle);
    // In parts: a run short of memory says so without taking any.
    report_failure("not enough memory to list '", directory, "'");
    return 0;
}

// A listing cut short by the process's descriptor limit is not the tree's
// doing.
void directory_unopened(const char* directory) {
    report_failure(std::string("cannot open '") + directory + "': ", "Too many open files");
}

// The list store has no list left for a directory this deep: it said so
// on standard output, and the directory is not listed.
void directory_too_deep(const char* directory) {
    report_failure(std::string("cannot list '") + directory + "': ", "more than 48 levels below the start");
}

// Searches the directory into the list at handle, its names into names,
// and puts it in print order: ERROR_NOT_ENOUGH_MEMORY when memory ran short
// (the list, a name, the order, the search), ERROR_TOO_MANY_OPEN_FILES
// when the search could not open all it needed, else NO_ERROR.
APIRET search_and_sort(RunState& state, const char* directory, int handle, NameArena& names) {
    std::string search_text = directory;
    end_with_separator(search_text);
    search_text += "*.*";
    FILEFINDBUF4 result;
    unsigned long result_count = 1;
    HDIR search_handle = state.walk->handle();
    APIRET rc = DosFindFirst(search_text.c_str(), &search_handle, k_every_item, &result, sizeof result,
                             &result_count, FIL_QUERYEASIZE);
    while (rc == NO_ERROR) {
        void* payload = nullptr;
        if (l_append(handle, &payload, sizeof(FileEntry)) == 0) break;
        FileEntry* entry = static_cast<FileEntry*>(payload);
        fill_entry_in(entry, &result, &names);
        if (entry_name_missing(entry)) break;
        // The walk's search delivers only what its selection keeps: it
        // asked the rule once, for each item, before it was delivered.
        result_count = 1;
        rc = DosFindNext(search_handle, &result, sizeof result, &result_count);
    }
    if (rc == NO_ERROR || rc == ERROR_NOT_ENOUGH_MEMORY) return ERROR_NOT_ENOUGH_MEMORY;
    const PrintOrder order = sort_entries(state.sort_key, handle);
    state.order = order.positions;
    state.entry_count = order.count;
    if (state.order == nullptr && state.entry_count != 0) return ERROR_NOT_ENOUGH_MEMORY;
    return rc == ERROR_TOO_MANY_OPEN_FILES ? rc : NO_ERROR;
}

// The one place a directory's listing meets a failed allocation of its
// own (the search text, say): as when the list or the search ran short.
APIRET gather_entries(RunState& state, const char* directory, int handle, NameArena& names) {
    try {
        return search_and_sort(state, directory, handle, names);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// While the pager waits for a key, the walk reads ahead for the next page;
// the pager holds that work no longer than the walk lives.
struct ReadAheadWhileKeysWait {
    explicit ReadAheadWhileKeysWait(HostWalk& walk) { pager_wait_work(walk.wait_work()); }
    ~ReadAheadWhileKeysWait() { pager_wait_work(WaitWork{}); }
    ReadAheadWhileKeysWait(const ReadAheadWhileKeysWait&) = delete;
    ReadAheadWhileKeysWait& operator=(const ReadAheadWhileKeysWait&) = delete;
};

// Each listing, however it ends, tells the walk that it is done with its
// directory: the start, or the child entered before it.
struct LeaveOnReturn {
    HostWalk& walk;
    explicit LeaveOnReturn(HostWalk& w) : walk(w) {}
    ~LeaveOnReturn() { walk.leave(); }
    LeaveOnReturn(const LeaveOnReturn&) = delete;
    LeaveOnReturn& operator=(const LeaveOnReturn&) = delete;
};

}  // namespace

int list_directory(RunState& state, const char* directory) {
    if (state.walk == nullptr) {
        // A new walk, owned here until the start directory's listing ends:
        // the search keeps what the selection keeps and leaves out what it
        // would drop before any metadata of it is fetched.
        const WalkSelection selection = make_walk_selection(state);
        HostWalk walk(selection_keeps, &selection);
        walk.deliver_failures_to({&state, note_unread});
        state.walk = &walk;
        const ReadAheadWhileKeysWait read_ahead(walk);
        const int result = list_directory(state, directory);
        state.walk = nullptr;
        return result;
    }
    const LeaveOnReturn leave(*state.walk);
    state.current_dir = directory;
    print_directory_header(state.current_dir);
    if (pager_quit()) return 0;

    int handle = l_gethandle();
    if (handle == -1) {
        directory_too_deep(directory);
        return -1;
    }

    // Every name of this directory's entries, released when it returns.
    NameArena names;
    // Short of memory, the directory is searched once more after what the
    // walk read ahead is given back, so that reading ahead never costs a
    // listing; the failures the first search met are met again.
    APIRET gathered = gather_entries(state, directory, handle, names);
    if (gathered == ERROR_NOT_ENOUGH_MEMORY) {
        state.walk->give_back_read_ahead();
        state.walk->search_again();
        state.unread.clear();
        release_directory_list(handle);
        name_arena_release(&names);
        handle = l_gethandle();
        if (handle != -1) gathered = gather_entries(state, directory, handle, names);
    }
    report_unread(state, directory);
    if (gathered == ERROR_NOT_ENOUGH_MEMORY) return directory_lost(handle, directory);
    if (gathered == ERROR_TOO_MANY_OPEN_FILES) directory_unopened(directory);
    print_entries(state, handle);
    std::free(state.order);
    state.order = nullptr;

    if (state.recurse == 1 && !pager_quit()) list_subdirectories(state, directory, handle);
    return release_directory_list(handle);
}

void list_subdirectories(RunState& state, const char* parent, int handle) {
    std::string child_path;
    for (void* payload = l_head(handle); payload != nullptr; payload = l_next(handle)) {
        const FileEntry* entry = static_cast<const FileEntry*>(payload);
        // The walk's own test: its next child is this one.
        if (!search_item_enters(entry_is_directory(entry), entry->name, std::strlen(entry->name))) continue;
        child_path = parent;
        // An empty parent is the root of the drive (a lone backslash typed as
        // the directory), so its children are found there too.
        end_with_separator(child_path);
        child_path += entry->name;
        // Entered as the walk's next child, opened in this directory: a
        // name holding a backslash is never read back as a path.
        state.walk->enter_next();
        list_directory(state, child_path.c_str());
        if (pager_quit()) return;
    }
}

void print_entries(RunState& state, int handle) {
    bool show_directories = state.recurse == 0;
    for (int32_t index = 0; index < state.entry_count; ++index) {
        void* payload = l_get(handle, state.order[index]);
        if (payload == nullptr) continue;
        const FileEntry* entry = static_cast<const FileEntry*>(payload);
        print_entry(entry, show_directories);
        if (pager_quit()) return;
        if (!entry_is_directory(entry)) {
            state.total_size += entry->size;
            state.file_count += 1;
        }
        state.total_ea += entry->ea_size;
    }
}
