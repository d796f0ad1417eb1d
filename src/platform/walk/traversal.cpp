// The traversal of one walk. The driver enters the next subdirectory its
// directory's search delivered and leaves it when done; no name passes
// back. Each level keeps those subdirectories (child_list), which are also
// what is read ahead. A child is opened from its parent's descriptor by
// name, and entered only when it is what the parent's search found there
// and none of the directories the walk is inside or above its start.
#include "platform/walk/traversal.h"

#include "platform/system/descriptor_table.h"
#include "platform/system/paths.h"
#include "platform/system/time.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <sys/resource.h>

namespace {

// More than the driver's depth limit (48 below the start) lets it go:
// entering a directory never needs memory.
constexpr std::size_t k_levels_reserved = 64;

bool out_of_descriptors(const DirectoryWork& work) {
    const int error = work_result(work).system_error;
    return error == EMFILE || error == ENFILE;
}

bool same_identity(const ItemIdentity& identity, const DirectoryWork& work) {
    return identity.device == work_result(work).device && identity.inode == work_result(work).inode;
}

// An item whose attribute list could not be read is shown as having none.
void deliver(const char* name, std::size_t length, const ItemRecord& item, FILEFINDBUF4* result) {
    const bool attributes_unread = (item.attributes & k_attributes_unread) != 0;
    result->fdateLastWrite = item.date;
    result->ftimeLastWrite = item.time;
    result->cbFile = item.size;
    result->attrFile = item.attributes & ~k_attributes_unread;
    result->cbList = attributes_unread ? 4 : item.ea_list;
    if (length > 255) length = 255;
    result->cchName = static_cast<uint8_t>(length);
    std::memcpy(result->achName, name, length);
    result->achName[length] = '\0';
}

}  // namespace

// Each directory read ahead holds a descriptor, and a large one's chunk
// another; the walk keeps a few besides.
DescriptorBudget walk_descriptor_budget(const WalkTuning& tuning) {
    DescriptorBudget budget;
    const std::size_t deepest = std::max(tuning.prompt.read_ahead_directories, tuning.waiting.read_ahead_directories);
    budget.table = 2 * deepest + tuning.descriptors_kept;
    budget.read_ahead_room = SIZE_MAX;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        budget.read_ahead_room =
            limit.rlim_cur < 2 * tuning.descriptors_kept ? 0 : (limit.rlim_cur - tuning.descriptors_kept) / 2;
    }
    return budget;
}

// The limit is read once, not at each plan; the table is sized before the
// first worker, as growing it once shared costs each thread a wait.
Traversal::Traversal(WalkKeeps keeps, const DirectoryReader& reader, const WalkSetup& setup)
    : pool_(setup), keeps_(keeps), reader_(reader) {
    const DescriptorBudget budget = walk_descriptor_budget(*setup.tuning);
    host_size_descriptor_table(budget.table);
    read_ahead_room_ = budget.read_ahead_room;
    levels_.reserve(k_levels_reserved);
}

Traversal::~Traversal() {
    end_search();
    drop_read_ahead();
    pool_.stop();
}

void Traversal::enter_next() {
    levels_.emplace_back();
    announced_ = true;
}

void Traversal::leave() {
    if (searching_) end_search();
    // Announced and left unsearched (too deep, or out of memory): its
    // place among its parent's children goes too.
    if (announced_ && levels_.size() >= 2 && !levels_.back().claimed) next_child();
    again_ = false;
    if (!levels_.empty()) {
        drop_children_work(levels_.back().children);
        std::shared_ptr<UniqueFd> fd = std::move(levels_.back().fd);
        levels_.pop_back();
        // Closed by a busy worker, off the walk's thread (closed here, the
        // tree took 1.04 times as long).
        if (fd) pool_.close_later(std::move(fd));
    }
    announced_ = false;
}

void Traversal::search_again() {
    end_search();
    again_ = true;
}

const TraversalLevel* Traversal::parent_level() const {
    return levels_.size() >= 2 ? &levels_[levels_.size() - 2] : nullptr;
}

// The parent's next subdirectory, in order; null when none is left.
TraversalChild* Traversal::next_child() {
    TraversalLevel& parent = levels_[levels_.size() - 2];
    if (parent.next_child >= parent.children.size()) return nullptr;
    return &parent.children[parent.next_child++];
}

// The directory to search now: what was read ahead, unless that met a
// limit, else read on this thread.
WorkPointer Traversal::read_directory(bool is_child, WorkPointer planned) {
    if (planned) {
        pool_.wait_listed(*planned);
        // A limit met while reading ahead is no answer: try again.
        if (!out_of_descriptors(*planned) && work_result(*planned).error != ERROR_NOT_ENOUGH_MEMORY) return planned;
        planned.reset();
    }
    const TraversalLevel& level = levels_.back();
    std::shared_ptr<UniqueFd> parent = is_child ? parent_level()->fd : nullptr;
    WorkPointer work = make_work(level.host_path, level.name, std::move(parent), keeps_, reader_, attribute_calls_);
    pool_.wait_listed(*work);
    return work;
}

// The child must be none of the directories the walk is inside or above.
APIRET Traversal::check_child(const WorkPointer& work) const {
    for (std::size_t k = 0; k + 1 < levels_.size(); ++k) {
        if (same_identity(levels_[k].identity, *work)) return ERROR_PATH_NOT_FOUND;
    }
    for (const ItemIdentity& above : above_start_) {
        if (same_identity(above, *work)) return ERROR_PATH_NOT_FOUND;
    }
    return NO_ERROR;
}

bool Traversal::give_back_descriptors() {
    // The parent the next child is opened from keeps its own.
    const std::size_t keep = levels_.size() >= 2 ? levels_.size() - 2 : levels_.size();
    bool released = false;
    for (std::size_t k = 0; k < levels_.size(); ++k) {
        if (k == keep || !levels_[k].fd) continue;
        levels_[k].fd.reset();
        released = true;
    }
    return released;
}

// Takes the announced level's place among its parent's children: name,
// identity found and what was read ahead. Searched once more, it keeps
// that place, and what the last search found below it goes.
APIRET Traversal::claim_child(TraversalLevel& level, ItemIdentity* expected, WorkPointer* planned) {
    if (level.claimed) {
        drop_children_work(level.children);
        level.children.clear();
        level.children_from_item = 0;
        level.next_child = 0;
        level.children_known = false;
        level.children_lost = false;
        level.entered = false;
        level.fd.reset();
        *expected = level.identity;
        return NO_ERROR;
    }
    TraversalChild* child = next_child();
    level.claimed = true;
    announced_ = false;
    if (child == nullptr || !child->identified) return ERROR_PATH_NOT_FOUND;
    *expected = child->identity;
    *planned = std::move(child->work);
    // Moved: claiming takes no memory.
    level.name = std::move(child->name);
    level.host_path = std::move(child->host_path);
    level.identity = child->identity;
    level.children = std::move(child->children);
    level.children_from_item = child->items_planned;
    child->children.clear();
    child->items_planned = 0;
    child->identities_planned = 0;
    child->listed = false;
    return NO_ERROR;
}

// A new start: nothing of an earlier walk applies.
bool Traversal::begin_start(const std::string& directory_text) {
    announced_ = false;
    drop_read_ahead();
    levels_.clear();
    above_start_.clear();
    TraversalLevel start;
    if (!host_translate_path(directory_text, &start.host_path)) return false;
    levels_.push_back(std::move(start));
    return true;
}

// What the listing says: a failure to open is noted, and a child must be
// what its parent's search found, none the walk is inside.
APIRET Traversal::check_listing(const WorkPointer& work, bool is_child, const ItemIdentity& expected) {
    const APIRET rc = work_result(*work).error;
    if (out_of_descriptors(*work)) return ERROR_TOO_MANY_OPEN_FILES;
    if (rc == ERROR_PATH_NOT_FOUND) {
        if (const int error = error_if_lost(work_result(*work).system_error)) note_failure({}, error);
    }
    if (rc != NO_ERROR) return rc == ERROR_NOT_ENOUGH_MEMORY ? rc : ERROR_PATH_NOT_FOUND;
    if (is_child && !same_identity(expected, *work)) return ERROR_PATH_NOT_FOUND;
    return is_child ? check_child(work) : NO_ERROR;
}

APIRET Traversal::start_search(const std::string& directory_text) {
    const bool again = again_;
    again_ = false;
    const bool is_child = levels_.size() >= 2 && (announced_ || (again && levels_.back().claimed));
    if (!is_child && !begin_start(directory_text)) return ERROR_PATH_NOT_FOUND;
    // Times read ahead under another zone are wrong now.
    if (host_time_sync_zone()) drop_read_ahead();
    ItemIdentity expected{};
    WorkPointer planned;
    if (is_child) {
        const TraversalLevel& parent = *parent_level();
        if (!parent.entered || !parent.children_known) return ERROR_PATH_NOT_FOUND;
        if (parent.children_lost) return ERROR_NOT_ENOUGH_MEMORY;
        const APIRET claimed = claim_child(levels_.back(), &expected, &planned);
        if (claimed != NO_ERROR) return claimed;
    }
    WorkPointer work = read_directory(is_child, std::move(planned));
    // Out of descriptors: the read-ahead and the levels above give theirs
    // back, and it is tried once more.
    if (out_of_descriptors(*work)) {
        work.reset();
        drop_read_ahead();
        give_back_descriptors();
        pool_.wait_workers_idle();
        work = read_directory(is_child, nullptr);
    }
    if (const APIRET rc = check_listing(work, is_child, expected); rc != NO_ERROR) {
        cancel_work(*work);
        return rc;
    }
    TraversalLevel& level = levels_.back();
    const WorkResult& listed = work_result(*work);
    level.fd = listed.directory;
    level.identity = {listed.device, listed.inode};
    level.entered = true;
    // The start is always listed: only what lies below it can repeat the
    // tree, and the directories above it (bind mounts too) are caught.
    if (!is_child) above_start_ = reader_.directories_above(level.fd ? level.fd->get() : -1);
    if (const int error = error_if_lost(listed.read_error)) note_failure({}, error);
    // The walk is in it: its chunks come first, and the workers help.
    if (pool_.has_workers() && work->chunk_count > 1) pool_.request(&work, 1, true);
    work_ = std::move(work);
    next_ = 0;
    next_identity_ = 0;
    searching_ = true;
    ++searches_;
    read_ahead();
    return NO_ERROR;
}

APIRET Traversal::find_first(const std::string& directory_text, FILEFINDBUF4* result) {
    end_search();
    failures_.clear();
    search_failures_ = 0;
    const APIRET rc = start_search(directory_text);
    if (rc == ERROR_NOT_ENOUGH_MEMORY) failures_.clear();
    if (rc != NO_ERROR) {
        deliver_failures();
        return rc;
    }
    return find_next(result);
}

APIRET Traversal::find_next(FILEFINDBUF4* result) {
    if (!searching_) return ERROR_NO_MORE_FILES;
    DirectoryWork& work = *work_;
    TraversalLevel& level = levels_.back();
    while (next_ < work_result(work).item_count) {
        const std::size_t index = next_++;
        // What was handed out goes now, not with the whole directory.
        release_items_before(work, index);
        // About to wait: meanwhile what has become known is read ahead.
        if (!work.chunk_done[index / work.chunk].load(std::memory_order_acquire)) read_ahead(false);
        pool_.wait_item(work, index);
        const ItemRecord& item = work_item(work, index);
        const char* name = work_name(work, index);
        const std::size_t identity = item_may_be_directory(item) ? next_identity_++ : 0;
        if (!item.present) {
            if (const int error = item_error(item)) note_failure(std::string(name, item.name_length), error);
            continue;
        }
        if ((item.attributes & k_attributes_unread) != 0)
            note_failure(std::string(name, item.name_length), item.error);
        if (index >= level.children_from_item && !level.children_lost &&
            add_child(level.children, level.host_path, work, index, identity))
            read_ahead();
        deliver(name, item.name_length, item, result);
        return NO_ERROR;
    }
    end_search();
    deliver_failures();
    return ERROR_NO_MORE_FILES;
}

void Traversal::end_search() {
    if (!searching_) return;
    searching_ = false;
    TraversalLevel& level = levels_.back();
    // Ended before its last item, it has not seen every child: none is entered.
    const bool complete = next_ >= work_result(*work_).item_count;
    // A directory listable but not searchable fails on every item alike:
    // it is named once, as unreadable.
    if (complete && search_failures_ >= 1 && search_failures_ == work_result(*work_).item_count) {
        const auto first = failures_.end() - static_cast<std::ptrdiff_t>(search_failures_);
        const int error = first->error;
        const bool alike = std::all_of(first, failures_.end(), [error](const SearchFailure& failure) {
            return failure.error == error && !failure.name.empty();
        });
        if (alike && (error == EACCES || error == EPERM)) {
            failures_.erase(first, failures_.end());
            note_failure({}, error);
        }
    }
    level.children_known = true;
    if (!complete) level.children_lost = true;
    if (level.children_lost) {
        drop_children_work(level.children);
        std::vector<TraversalChild>().swap(level.children);
    }
    if (!complete) {
        cancel_work(*work_);
        // Given up: searched again or named as lost; what it met is not told.
        failures_.clear();
        search_failures_ = 0;
    }
    work_.reset();
    // Cancelled work lets go of its descriptors now; the rest as workers pass.
    pool_.drop_finished(level.children_lost);
}

void Traversal::note_failure(std::string name, int error) {
    failures_.push_back({std::move(name), error});
    ++search_failures_;
}

void Traversal::deliver_failures() {
    if (events_.failed != nullptr) {
        for (const SearchFailure& failure : failures_) events_.failed(events_.context, failure);
    }
    failures_.clear();
    search_failures_ = 0;
}

