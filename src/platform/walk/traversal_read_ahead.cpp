// The traversal's reading ahead: the children still to come, in the order
// the walk searches them, requested from the pool within the pace's
// bounds; also while the walk waits for a key.
#include "platform/walk/traversal.h"

#include <algorithm>

#include "platform/walk/step_memory.h"

// What may be read ahead at once.
struct ReadAheadBudget {
    std::size_t limit = 0;          ///< directories held
    std::size_t unknown_limit = 0;  ///< of them not listed yet
    std::size_t items_limit = 0;    ///< in those listed
    std::size_t held = 0;
    std::size_t unknown = 0;
    std::size_t items = 0;
    bool full() const { return held >= limit; }
    bool room_for_more() const { return !full() && unknown < unknown_limit && items < items_limit; }
};

// Reads ahead children[from ...] depth first: each child, then those of
// its subdirectories whose metadata is in. False once the budget is spent.
bool Traversal::read_ahead_in(std::vector<TraversalChild>& children, std::size_t from,
                              const std::shared_ptr<UniqueFd>& parent, ReadAheadBudget& budget) {
    for (std::size_t k = from; k < children.size(); ++k) {
        if (budget.full()) return false;
        TraversalChild& child = children[k];
        if (child.work) {
            ++budget.held;
            // Taken once: the work's lines, which workers write, are left alone.
            if (!child.listed) {
                if (!work_is_listed(*child.work)) {
                    ++budget.unknown;
                    continue;
                }
                child.listed = true;
                child.failed = work_result(*child.work).error != NO_ERROR;
                child.item_count = work_result(*child.work).item_count;
            }
            budget.items += child.item_count;
        } else {
            if (!child.identified) continue;
            if (!budget.room_for_more() || !parent) return false;
            child.work = make_work(child.host_path, child.name, parent, keeps_, reader_, attribute_calls_);
            child.listed = false;
            requested_.push_back(child.work);
            ++budget.held;
            ++budget.unknown;
            continue;
        }
        if (child.failed) continue;
        if (child.items_planned < child.item_count) plan_children(child);
        if (!read_ahead_in(child.children, 0, work_result(*child.work).directory, budget)) return false;
    }
    return true;
}

void Traversal::read_ahead(bool something_new) {
    if (!pool_.has_workers()) return;
    // Without memory, what it did not queue is read when the walk gets there.
    if (!step_fits_in_memory([&] { plan_read_ahead(something_new); })) requested_.clear();
}

void Traversal::plan_read_ahead(bool something_new) {
    // Nothing new to plan: no step ended, and no child came, or one came
    // behind a budget this search already filled.
    const uint64_t steps = pool_.steps_ended();
    if (steps == steps_seen_ && (!something_new || filled_in_search_ == searches_)) return;
    steps_seen_ = steps;
    filled_in_search_ = 0;
    pool_.steer();
    ReadAheadBudget budget;
    const PaceLimits& limits = pool_.limits();
    budget.limit = std::min(limits.read_ahead_directories, read_ahead_room_);
    budget.unknown_limit = limits.read_ahead_unlisted;
    budget.items_limit = pool_.tuning().read_ahead_items;
    // Depth first: the innermost level's children, then those further out.
    for (auto level = levels_.rbegin(); level != levels_.rend(); ++level) {
        if (!level->entered || level->children_lost) continue;
        if (!read_ahead_in(level->children, level->next_child, level->fd, budget)) {
            if (searching_ && level == levels_.rbegin()) filled_in_search_ = searches_;
            break;
        }
    }
    pool_.request(requested_.data(), requested_.size(), false);
    // Keeps its room: planned many times a directory.
    requested_.clear();
}

int Traversal::begin_wait() {
    if (!pool_.has_workers()) return -1;
    // Watched, then looked at: no step's end goes unseen.
    const int progress = pool_.watch_progress(true);
    read_ahead(false);
    return progress;
}

void Traversal::progress_while_waiting() {
    pool_.clear_progress();
    read_ahead(false);
}

bool Traversal::drop_read_ahead() {
    bool held = false;
    for (TraversalLevel& level : levels_) held = drop_children_work(level.children) || held;
    pool_.drop_finished(true);
    return held;
}
