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

/// Starts a search of the directory named by all but the last component of
/// search_text (the name pattern, which is taken as "*.*": every item is
/// delivered, whatever the pattern and the attribute mask). *handle says
/// whose search it is: a walk's handle (HostWalk::handle) makes it that
/// walk's next search, of the child the walk announced, else a new start;
/// HDIR_SYSTEM starts a search of its own, whose handle it gives back in
/// *handle, and which ends with its directory or with DosFindClose.
/// Delivers the first item into *result; non-zero when there is none or the
/// directory cannot be read: ERROR_TOO_MANY_OPEN_FILES when no descriptor
/// was left to open it, ERROR_NOT_ENOUGH_MEMORY when it does not fit in
/// memory. Items come in ascending byte order of names.
APIRET DosFindFirst(const char* search_text, HDIR* handle, unsigned long attribute_mask,
                    FILEFINDBUF4* result, unsigned long result_length,
                    unsigned long* result_count, unsigned long info_level);
/// Delivers the next item of the search of handle; ERROR_NO_MORE_FILES at
/// the end, which also releases everything the search held (a search of
/// its own goes with it).
APIRET DosFindNext(HDIR handle, FILEFINDBUF4* result, unsigned long result_length,
                   unsigned long* result_count);
/// Ends the search of handle before its end; a search of its own goes with
/// it. ERROR_INVALID_HANDLE for HDIR_SYSTEM.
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

/// Where a walk delivers what its searches could not read: failed(context,
/// failure) for each, in the order met, once the search that met them has
/// run to its end or could not start (what had simply gone is not among
/// them). A search given up before its end, or short of memory, delivers
/// nothing: its directory is searched again or named as lost.
struct SearchEvents {
    void* context = nullptr;
    void (*failed)(void* context, const SearchFailure& failure) = nullptr;
};

/// One walk of a directory tree, owned by the driver from the start
/// directory's listing to its end, and handed to whoever needs it: the
/// search calls by its handle, the key wait by its wait work. Destroyed, it
/// stops and joins every thread the walk started.
class HostWalk {
public:
    /// A walk that keeps what keeps says of each item, reading directories
    /// through reader, running by setup: the run's, unless a test says.
    HostWalk(WalkKeepsRule keeps, const void* context, const DirectoryReader& reader = host_directory_reader(),
             const WalkSetup& setup = host_walk_setup());
    ~HostWalk();
    HostWalk(const HostWalk&) = delete;
    HostWalk& operator=(const HostWalk&) = delete;

    /// The handle DosFindFirst and DosFindNext serve this walk's searches by.
    HDIR handle() const;
    /// The next search is of the next subdirectory (search_item_enters)
    /// that the search of the directory the walk is in delivered, in the
    /// order delivered: it is opened from that directory, not found again
    /// from the search text, and no name passes back.
    void enter_next();
    /// The walk is done with the directory it searched or announced last,
    /// and with all below it.
    void leave();
    /// Gives back what was read ahead, memory and descriptors: it is read
    /// again later.
    void give_back_read_ahead();
    /// The next search is of the directory searched last, once more, as
    /// after a search that ran out of memory: the search in progress ends.
    void search_again();
    /// From now on its searches deliver their failures to events.
    void deliver_failures_to(SearchEvents events);
    /// While something else is waited for (a key), the walk goes on reading
    /// ahead: a user reading a page should not then wait for the next one.
    /// For the walk's thread, while the walk lives.
    WaitWork wait_work();
    /// Waits as host_wait_readable does, with the walk reading ahead meanwhile.
    bool wait_readable(int fd);

private:
    std::unique_ptr<Traversal> traversal_;
};
