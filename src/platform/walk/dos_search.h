// The old system's directory search calls, and the walk that serves them:
// owned by the driver for one walk, joined when it ends.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/console/readable_wait.h"
#include "platform/dos_types.h"
#include "platform/walk/keeps_rule.h"
#include "platform/walk/thread_count.h"

/// Starts a search of the directory search_text names but for its last
/// component (taken as "*.*", whatever the attribute mask). A walk's
/// *handle makes it that walk's next search (the announced child, else a
/// new start); HDIR_SYSTEM starts one of its own, whose handle comes back
/// in *handle. Delivers the first item, in ascending byte order of names;
/// else ERROR_TOO_MANY_OPEN_FILES, ERROR_NOT_ENOUGH_MEMORY, or another.
APIRET DosFindFirst(const char* search_text, HDIR* handle, unsigned long attribute_mask,
                    FILEFINDBUF4* result, unsigned long result_length,
                    unsigned long* result_count, unsigned long info_level);
/// The next item; ERROR_NO_MORE_FILES at the end, which releases the search.
APIRET DosFindNext(HDIR handle, FILEFINDBUF4* result, unsigned long result_length,
                   unsigned long* result_count);
/// Ends the search early. ERROR_INVALID_HANDLE for HDIR_SYSTEM.
APIRET DosFindClose(HDIR handle);

class Traversal;
class DirectoryReader;
/// The host's file system, as walks read it.
const DirectoryReader& host_directory_reader();

/// An item or directory a search could not read, for the caller to name.
struct SearchFailure {
    std::string name;  ///< in the directory searched; empty: that directory itself
    int error = 0;     ///< the errno
};

/// Where a walk delivers what its searches could not read, in the order
/// met, once a search ran to its end or could not start (what had simply
/// gone is not among them). One given up early or short of memory delivers
/// nothing: its directory is searched again or named as lost.
struct SearchEvents {
    void* context = nullptr;
    void (*failed)(void* context, const SearchFailure& failure) = nullptr;
};

/// One walk of a directory tree, owned by the driver and handed down: the
/// search calls take its handle, the key wait its wait work. Destroyed, it
/// joins every thread it started.
class HostWalk {
public:
    /// A walk that keeps what keeps says, reads through reader, runs by setup.
    HostWalk(WalkKeepsRule keeps, const void* context, const DirectoryReader& reader = host_directory_reader(),
             const WalkSetup& setup = host_walk_setup());
    ~HostWalk();
    HostWalk(const HostWalk&) = delete;
    HostWalk& operator=(const HostWalk&) = delete;

    /// The handle DosFindFirst and DosFindNext serve this walk's searches by.
    HDIR handle() const;
    /// The next search is of the next subdirectory (search_item_enters) the
    /// current search delivered, opened from its directory: no name passes back.
    void enter_next();
    /// Done with the directory searched or announced last.
    void leave();
    /// Gives back what was read ahead; it is read again later.
    void give_back_read_ahead();
    /// The next search is of the last directory once more (after running
    /// out of memory); the search in progress ends.
    void search_again();
    /// From now on its searches deliver their failures to events.
    void deliver_failures_to(SearchEvents events);
    /// While a key is waited for, the walk goes on reading ahead, so that
    /// the next page need not wait. For the walk's thread.
    WaitWork wait_work();
    /// Waits as host_wait_readable does, with the walk reading ahead meanwhile.
    bool wait_readable(int fd);

private:
    std::unique_ptr<Traversal> traversal_;
};
