// The read-ahead policy in one place. While the walk follows the order of
// the searches, the next directories are read ahead: at most 32, 8 of them
// of unknown size, 256K items in all, and never more than the descriptor
// limit allows.
#include "platform/host_read_ahead.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <sys/resource.h>

namespace {

constexpr std::size_t k_read_ahead_directories = 64;
constexpr std::size_t k_read_ahead_unknown = 32;
constexpr std::size_t k_read_ahead_items = 256 * 1024;

struct PlannedDirectory {
    std::string host_path;
    WorkPointer work;               ///< null until read ahead
    bool children_planned = false;  ///< its subdirectories follow it in the plan
};

// The directories a depth-first walk will search next, the next one last.
std::vector<PlannedDirectory>* g_plan = make_lasting<std::vector<PlannedDirectory>>();

std::size_t read_ahead_limit() {
    // Each directory read ahead holds a descriptor until its items are done.
    // Asked once: the limit is the process's, set before it starts.
    static const std::size_t directories = [] {
        struct rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return k_read_ahead_directories;
        if (limit.rlim_cur < 64) return std::size_t{0};
        return std::min<std::size_t>(k_read_ahead_directories, (limit.rlim_cur - 32) / 2);
    }();
    return directories;
}

// Puts the subdirectories of the listed work into the plan at position at,
// so that they come, in the order of its listing, right after what stands
// above that position.
void plan_children(const DirectoryWork& work, std::size_t at) {
    std::vector<PlannedDirectory> children;
    for (std::size_t index = 0; index < work.item_count; ++index) {
        const ItemRecord& item = work_item(work, index);
        if (!item_read_as_directory(item)) continue;
        const char* name = work_name(work, index);
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (!name_can_be_directory(name, item.name_length)) continue;
        std::string child = work.host_path;
        if (child.back() != '/') child += '/';
        child.append(name, item.name_length);
        children.push_back({std::move(child), nullptr, false});
    }
    g_plan->insert(g_plan->begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(children.rbegin()),
                   std::make_move_iterator(children.rend()));
}

}  // namespace

void cancel_plan() {
    for (PlannedDirectory& planned : *g_plan) {
        if (planned.work) planned.work->cancelled.store(true, std::memory_order_relaxed);
    }
    g_plan->clear();
}

WorkPointer planned_work(const std::string& host_path, bool* following, bool* children_planned) {
    *following = false;
    *children_planned = false;
    if (g_plan->empty()) return nullptr;
    if (g_plan->back().host_path != host_path) {
        cancel_plan();
        return nullptr;
    }
    *following = true;
    *children_planned = g_plan->back().children_planned;
    WorkPointer work = std::move(g_plan->back().work);
    g_plan->pop_back();
    return work;
}

// The subdirectories of the directory just searched come next in a
// depth-first walk, in the order of the search.
void extend_plan(const DirectoryWork& work, bool following, bool children_planned) {
    if (!children_planned) plan_children(work, g_plan->size());
    if (!following || !have_workers()) return;
    // Only a walk that has followed the plan once is read ahead for.
    // The subdirectories of what was read ahead and listed come next after
    // it: planned now, they are read ahead before the walk gets to them, not
    // when it does.
    for (std::size_t k = 0; k < std::min(read_ahead_limit(), g_plan->size()); ++k) {
        const std::size_t at = g_plan->size() - 1 - k;
        PlannedDirectory& planned = (*g_plan)[at];
        if (!planned.work || planned.children_planned) continue;
        if (planned.work->state.load(std::memory_order_acquire) != k_listed || planned.work->error != NO_ERROR) continue;
        planned.children_planned = true;
        const WorkPointer listed = planned.work;
        plan_children(*listed, at);
    }
    const std::size_t limit = std::min(read_ahead_limit(), g_plan->size());
    // Memory stays bounded: few directories of unknown size at once, and
    // none more once those read ahead hold many items.
    std::size_t unknown = 0;
    std::size_t items = 0;
    for (std::size_t k = 0; k < limit; ++k) {
        const WorkPointer& work = (*g_plan)[g_plan->size() - 1 - k].work;
        if (!work) continue;
        if (work->state.load(std::memory_order_acquire) != k_listed) ++unknown;
        else items += work->item_count;
    }
    for (std::size_t k = 0; k < limit && unknown < k_read_ahead_unknown && items < k_read_ahead_items; ++k) {
        PlannedDirectory& planned = (*g_plan)[g_plan->size() - 1 - k];
        if (planned.work) continue;
        ++unknown;
        planned.work = std::make_shared<DirectoryWork>();
        planned.work->host_path = planned.host_path;
        enqueue(planned.work, false);
    }
}

bool drop_read_ahead() {
    bool held = false;
    for (PlannedDirectory& planned : *g_plan) {
        if (!planned.work) continue;
        planned.work->cancelled.store(true, std::memory_order_relaxed);
        planned.work.reset();
        held = true;
    }
    return held;
}

void forget_plan_in_child() { g_plan = make_lasting<std::vector<PlannedDirectory>>(); }
