// The old system's search calls over the traversal their handle names: a
// walk's, or a search's own.
#include "platform/walk/dos_search.h"
#include "platform/dos_types.h"

#include <cstring>
#include <memory>
#include <string>

#include "platform/system_text.h"
#include "platform/walk/step_memory.h"
#include "platform/walk/traversal.h"

namespace {

// A handle is the traversal that serves it: a walk's, or a search's own.
Traversal* traversal_of(HDIR handle) {
    if (handle == 0 || handle == HDIR_SYSTEM) return nullptr;
    return reinterpret_cast<Traversal*>(handle);
}

HDIR handle_of(Traversal* traversal) { return reinterpret_cast<HDIR>(traversal); }

// The directory part of a search text: all but its last component.
std::string directory_of(const std::string& text) {
    std::size_t cut = text.size();
    while (cut > 0 && !is_separator(text[cut - 1])) --cut;
    // "C:*.*" names the current directory of C:.
    if (cut == 0 && text.size() >= 2 && text[1] == ':') cut = 2;
    return text.substr(0, cut);
}

// A search of its own ends with its directory: its traversal goes.
void end_if_own(Traversal* traversal, APIRET rc) {
    if (rc != NO_ERROR && traversal->own_search()) delete traversal;
}

}  // namespace

HostWalk::HostWalk(WalkKeepsRule keeps, const void* context, const DirectoryReader& reader, const WalkSetup& setup)
    : traversal_(std::make_unique<Traversal>(WalkKeeps{keeps, context}, reader, setup)) {}

HostWalk::~HostWalk() = default;

HDIR HostWalk::handle() const { return handle_of(traversal_.get()); }

void HostWalk::enter_next() { traversal_->enter_next(); }

void HostWalk::leave() { traversal_->leave(); }

void HostWalk::give_back_read_ahead() { traversal_->drop_read_ahead(); }

void HostWalk::search_again() { traversal_->search_again(); }

void HostWalk::deliver_failures_to(SearchEvents events) { traversal_->deliver_failures_to(events); }

WaitWork HostWalk::wait_work() {
    WaitWork work;
    work.context = traversal_.get();
    work.begin = [](void* traversal) { return static_cast<Traversal*>(traversal)->begin_wait(); };
    work.more = [](void* traversal) { static_cast<Traversal*>(traversal)->progress_while_waiting(); };
    work.end = [](void* traversal) { static_cast<Traversal*>(traversal)->end_wait(); };
    return work;
}

bool HostWalk::wait_readable(int fd) { return host_wait_readable(fd, wait_work()); }

APIRET DosFindFirst(const char* search_text, HDIR* handle, unsigned long attribute_mask, FILEFINDBUF4* result,
                    unsigned long result_length, unsigned long* result_count, unsigned long info_level) {
    // Every search delivers every item, with its list size: the walk asks
    // for nothing else.
    (void)attribute_mask;
    (void)info_level;
    if (result_count != nullptr) *result_count = 0;
    if (search_text == nullptr || handle == nullptr || result == nullptr || result_length < sizeof(FILEFINDBUF4))
        return ERROR_BUFFER_OVERFLOW;
    Traversal* traversal = traversal_of(*handle);
    APIRET rc = NO_ERROR;
    // A directory that does not fit in memory is the caller's to answer:
    // the driver gives back what was read ahead and searches it once more.
    const bool fitted = step_fits_in_memory([&] {
        if (traversal == nullptr) {
            traversal = new Traversal(WalkKeeps{}, host_directory_reader(), host_walk_setup());
            traversal->own_search(true);
            *handle = handle_of(traversal);
        }
        rc = traversal->find_first(directory_of(search_text), result);
    });
    if (!fitted) {
        if (traversal != nullptr) traversal->end_search();
        rc = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (rc == NO_ERROR && result_count != nullptr) *result_count = 1;
    if (rc != NO_ERROR && traversal != nullptr && traversal->own_search()) {
        delete traversal;
        *handle = HDIR_SYSTEM;
    }
    return rc;
}

APIRET DosFindNext(HDIR handle, FILEFINDBUF4* result, unsigned long result_length, unsigned long* result_count) {
    if (result_count != nullptr) *result_count = 0;
    Traversal* traversal = traversal_of(handle);
    if (traversal == nullptr || !traversal->searching()) return ERROR_INVALID_HANDLE;
    if (result == nullptr || result_length < sizeof(FILEFINDBUF4)) return ERROR_BUFFER_OVERFLOW;
    APIRET rc = NO_ERROR;
    if (!step_fits_in_memory([&] { rc = traversal->find_next(result); })) {
        traversal->end_search();
        rc = ERROR_NOT_ENOUGH_MEMORY;
    }
    end_if_own(traversal, rc);
    if (rc == NO_ERROR && result_count != nullptr) *result_count = 1;
    return rc;
}

APIRET DosFindClose(HDIR handle) {
    Traversal* traversal = traversal_of(handle);
    if (traversal == nullptr) return ERROR_INVALID_HANDLE;
    traversal->end_search();
    end_if_own(traversal, ERROR_NO_MORE_FILES);
    return NO_ERROR;
}
