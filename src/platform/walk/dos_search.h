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

/// Starts a search of the directory named by all but the last component of
/// search_text (the name pattern, which is taken as "*.*": every item is
/// delivered, whatever the pattern and the attribute mask). Delivers the
/// first item into *result; non-zero when there is none or the directory
/// cannot be read: ERROR_TOO_MANY_OPEN_FILES when no descriptor was left to
/// open it, ERROR_NOT_ENOUGH_MEMORY when it does not fit in memory. Items come in ascending byte order of names.
APIRET DosFindFirst(const char* search_text, HDIR* handle, unsigned long attribute_mask,
                    FILEFINDBUF4* result, unsigned long result_length,
                    unsigned long* result_count, unsigned long info_level);
/// Delivers the next item of the search; ERROR_NO_MORE_FILES at the end,
/// which also releases everything the search held.
APIRET DosFindNext(HDIR handle, FILEFINDBUF4* result, unsigned long result_length,
                   unsigned long* result_count);

class Traversal;
class DirectoryReader;
struct WalkTuning;
/// The tuning a run uses.
extern const WalkTuning k_walk_tuning;
/// The host's file system, as walks read it.
const DirectoryReader& host_directory_reader();

/// One walk of a directory tree, owned by the driver from the start
/// directory's listing to its end. While it lives, DosFindFirst serves the
/// walk: the child announced by enter_next, else a new start. Destroyed, it
/// stops and joins every thread the walk started.
class HostWalk {
public:
    /// A walk that keeps what keeps says of each item, reading directories
    /// through reader, tuned by tuning.
    HostWalk(WalkKeepsRule keeps, const void* context, const DirectoryReader& reader = host_directory_reader(),
             const WalkTuning& tuning = k_walk_tuning);
    ~HostWalk();
    HostWalk(const HostWalk&) = delete;
    HostWalk& operator=(const HostWalk&) = delete;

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

private:
    std::unique_ptr<Traversal> traversal_;
    Traversal* previous_;
};

/// An item or directory a search could not read, for the caller to name.
struct SearchFailure {
    std::string name;  ///< in the directory searched; empty: that directory itself
    int error = 0;     ///< the errno
};
/// What the searches since the last call could not read, in the order met
/// (what had simply gone is not among them); the list starts anew.
std::vector<SearchFailure> host_take_search_failures();

/// While something else is waited for (a key), the walk in progress goes
/// on reading ahead: a user reading a page should not then wait for the
/// next one. For the walk's thread.
WaitWork host_search_wait_work();
/// Waits as host_wait_readable does, with the walk reading ahead meanwhile.
bool host_search_wait_readable(int fd);
