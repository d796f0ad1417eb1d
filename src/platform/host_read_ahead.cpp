// The read-ahead policy in one place. While the walk follows the order of
// the searches, the next directories are read ahead: at most 64, 32 of them
// of unknown size, 256K items in all, and never more than the descriptor
// limit allows. Which subdirectories the walk enters, it says itself.
#include "platform/host_read_ahead.h"

#include <algorithm>
#include <vector>

#include <sys/resource.h>

namespace {

constexpr std::size_t k_read_ahead_directories = 64;
constexpr std::size_t k_read_ahead_unknown = 32;
constexpr std::size_t k_read_ahead_items = 256 * 1024;
// Descriptors kept for everything else: the 49 directories of the walk's
// path, the standard three, the terminal, a worker's private one.
constexpr rlim_t k_descriptors_kept = 64;

struct PlannedDirectory {
    std::string name;                  ///< in its parent
    std::size_t depth;                 ///< directories the walk is inside when it enters it
    std::string host_path;             ///< opened by path when its parent is no longer open
    std::weak_ptr<UniqueFd> parent;    ///< the directory it is opened from
    WorkPointer work;                  ///< null until read ahead
    bool children_planned = false;     ///< its subdirectories follow it in the plan
};

struct Plan {
    std::vector<PlannedDirectory> next;  ///< the directories a depth-first walk searches next, the next one last
    WalkEntersRule enters = nullptr;     ///< which subdirectories it enters; none planned until told
};

Plan* g_plan = make_lasting<Plan>();

std::size_t read_ahead_limit() {
    // Each directory read ahead holds a descriptor while it lives. Asked
    // once: the limit is the process's, set before it starts.
    static const std::size_t directories = [] {
        struct rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return k_read_ahead_directories;
        if (limit.rlim_cur < 2 * k_descriptors_kept) return std::size_t{0};
        return std::min<std::size_t>(k_read_ahead_directories, (limit.rlim_cur - k_descriptors_kept) / 2);
    }();
    return directories;
}

// Puts the subdirectories of the listed work that the walk enters into the
// plan at position at, so that they come, in the order of its listing,
// right after what stands above that position.
void plan_children(const DirectoryWork& work, std::size_t depth, std::size_t at) {
    const WalkEntersRule enters = g_plan->enters;
    if (enters == nullptr) return;
    std::vector<PlannedDirectory> children;
    const WorkResult& listed = work_result(work);
    for (std::size_t index = 0; index < listed.item_count; ++index) {
        const ItemRecord& item = work_item(work, index);
        if (!item_read_as_directory(item)) continue;
        const char* name = work_name(work, index);
        if (!enters(name, item.name_length)) continue;
        std::string path = work_path(work);
        if (path.back() != '/') path += '/';
        path.append(name, item.name_length);
        children.push_back({std::string(name, item.name_length), depth + 1, std::move(path), listed.directory, nullptr, false});
    }
    std::vector<PlannedDirectory>& plan = g_plan->next;
    plan.insert(plan.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(children.rbegin()),
                std::make_move_iterator(children.rend()));
}

}  // namespace

void host_walk_rule(WalkEntersRule enters) { g_plan->enters = enters; }

void cancel_plan() {
    for (PlannedDirectory& planned : g_plan->next) {
        if (planned.work) cancel_work(*planned.work);
    }
    g_plan->next.clear();
}

WorkPointer planned_work(std::size_t depth, const std::string& name, bool* children_planned) {
    *children_planned = false;
    std::vector<PlannedDirectory>& plan = g_plan->next;
    if (plan.empty()) return nullptr;
    if (plan.back().depth != depth || plan.back().name != name) {
        cancel_plan();
        return nullptr;
    }
    *children_planned = plan.back().children_planned;
    WorkPointer work = std::move(plan.back().work);
    plan.pop_back();
    return work;
}

// The subdirectories of the directory just searched come next in a
// depth-first walk, in the order of the search.
void extend_plan(const DirectoryWork& work, std::size_t depth, bool entered_as_child, bool children_planned) {
    std::vector<PlannedDirectory>& plan = g_plan->next;
    if (!children_planned) plan_children(work, depth, plan.size());
    if (!entered_as_child || !have_workers()) return;
    // Only a walk that has entered a child is read ahead for. The
    // subdirectories of what was read ahead and listed come next after it:
    // planned now, they are read ahead before the walk gets to them, not
    // when it does.
    for (std::size_t k = 0; k < std::min(read_ahead_limit(), plan.size()); ++k) {
        const std::size_t at = plan.size() - 1 - k;
        PlannedDirectory& planned = plan[at];
        if (!planned.work || planned.children_planned) continue;
        if (!work_is_listed(*planned.work) || work_result(*planned.work).error != NO_ERROR) continue;
        planned.children_planned = true;
        const WorkPointer listed = planned.work;
        const std::size_t listed_depth = planned.depth;
        plan_children(*listed, listed_depth, at);
    }
    const std::size_t limit = std::min(read_ahead_limit(), plan.size());
    // Memory and descriptors stay bounded: no more directories read ahead
    // than the limit, wherever in the plan they stand, few of unknown size
    // at once, and none more once those read ahead hold many items.
    std::size_t held = 0;
    std::size_t unknown = 0;
    std::size_t items = 0;
    for (const PlannedDirectory& planned : plan) {
        if (!planned.work) continue;
        ++held;
        if (!work_is_listed(*planned.work)) ++unknown;
        else items += work_result(*planned.work).item_count;
    }
    for (std::size_t k = 0; k < limit && held < read_ahead_limit() && unknown < k_read_ahead_unknown &&
                            items < k_read_ahead_items;
         ++k) {
        PlannedDirectory& planned = plan[plan.size() - 1 - k];
        if (planned.work) continue;
        ++held;
        ++unknown;
        planned.work = make_work(planned.host_path, planned.name, planned.parent.lock());
        request_read_ahead(planned.work);
    }
}

int planned_works() {
    int held = 0;
    for (const PlannedDirectory& planned : g_plan->next) held += planned.work ? 1 : 0;
    return held;
}

bool drop_read_ahead() {
    bool held = false;
    for (PlannedDirectory& planned : g_plan->next) {
        if (!planned.work) continue;
        cancel_work(*planned.work);
        planned.work.reset();
        held = true;
    }
    return held;
}
