// The old system's directory search calls over the traversal: the walk in
// progress serves them, the child it announced included; outside a walk a
// search of its own serves one directory.
#include "platform/walk/dos_search.h"
#include "platform/dos_types.h"

#include <cstring>
#include <memory>
#include <string>

#include "platform/system_text.h"
#include "platform/walk/step_memory.h"
#include "platform/walk/traversal.h"

namespace {

// DosFindFirst's arguments are the old system's: the walk in progress
// registers itself for them, and a search outside a walk has its own.
Traversal* g_walk = nullptr;
Traversal* g_standing = nullptr;

Traversal* current() { return g_walk != nullptr ? g_walk : g_standing; }

// The directory part of a search text: all but its last component.
std::string directory_of(const std::string& text) {
    std::size_t cut = text.size();
    while (cut > 0 && !is_separator(text[cut - 1])) --cut;
    // "C:*.*" names the current directory of C:.
    if (cut == 0 && text.size() >= 2 && text[1] == ':') cut = 2;
    return text.substr(0, cut);
}

void end_standing() {
    delete g_standing;
    g_standing = nullptr;
}

}  // namespace

HostWalk::HostWalk(WalkKeepsRule keeps, const void* context, const DirectoryReader& reader, const WalkTuning& tuning)
    : traversal_(std::make_unique<Traversal>(WalkKeeps{keeps, context}, reader, tuning)), previous_(g_walk) {
    end_standing();
    g_walk = traversal_.get();
}

HostWalk::~HostWalk() {
    g_walk = previous_;
    traversal_.reset();
}

void HostWalk::enter_next() { traversal_->enter_next(); }

void HostWalk::leave() { traversal_->leave(); }

void HostWalk::give_back_read_ahead() { traversal_->drop_read_ahead(); }

void HostWalk::search_again() { traversal_->search_again(); }

APIRET DosFindFirst(const char* search_text, HDIR* handle, unsigned long attribute_mask, FILEFINDBUF4* result,
                    unsigned long result_length, unsigned long* result_count, unsigned long info_level) {
    // Every search delivers every item, with its list size: the walk asks
    // for nothing else.
    (void)attribute_mask;
    (void)info_level;
    if (result_count != nullptr) *result_count = 0;
    if (g_walk == nullptr) end_standing();
    if (search_text == nullptr || result == nullptr || result_length < sizeof(FILEFINDBUF4))
        return ERROR_BUFFER_OVERFLOW;
    if (handle != nullptr) *handle = HDIR_SYSTEM;
    APIRET rc = NO_ERROR;
    // A directory that does not fit in memory is the caller's to answer:
    // the driver gives back what was read ahead and searches it once more.
    const bool fitted = step_fits_in_memory([&] {
        if (g_walk == nullptr && g_standing == nullptr)
            g_standing = new Traversal(WalkKeeps{}, host_directory_reader());
        rc = current()->find_first(directory_of(search_text), result);
    });
    if (!fitted) {
        if (current() != nullptr) current()->end_search();
        rc = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (rc == NO_ERROR && result_count != nullptr) *result_count = 1;
    if (rc != NO_ERROR && g_walk == nullptr) end_standing();
    return rc;
}

APIRET DosFindNext(HDIR handle, FILEFINDBUF4* result, unsigned long result_length, unsigned long* result_count) {
    if (result_count != nullptr) *result_count = 0;
    if (handle != HDIR_SYSTEM || current() == nullptr || !current()->searching()) return ERROR_INVALID_HANDLE;
    if (result == nullptr || result_length < sizeof(FILEFINDBUF4)) return ERROR_BUFFER_OVERFLOW;
    APIRET rc = NO_ERROR;
    if (!step_fits_in_memory([&] { rc = current()->find_next(result); })) {
        current()->end_search();
        rc = ERROR_NOT_ENOUGH_MEMORY;
    }
    // A search of its own ends with its directory.
    if (rc != NO_ERROR && g_walk == nullptr) end_standing();
    if (rc == NO_ERROR && result_count != nullptr) *result_count = 1;
    return rc;
}

std::vector<SearchFailure> host_take_search_failures() {
    Traversal* traversal = current();
    return traversal != nullptr ? traversal->take_failures() : std::vector<SearchFailure>();
}

WaitWork host_search_wait_work() {
    // The walk's thread waits: the traversal in progress stays the same
    // from begin to end.
    constexpr WaitWork work = {
        [] { return current() != nullptr ? current()->begin_wait() : -1; },
        [] { current()->progress_while_waiting(); },
        [] { current()->end_wait(); },
    };
    return work;
}

bool host_search_wait_readable(int fd) { return host_wait_readable(fd, host_search_wait_work()); }
