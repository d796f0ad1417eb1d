// A directory's subdirectories: where the list grows and its read-ahead goes.
#include "platform/walk/child_list.h"

std::string child_path(const std::string& parent, const std::string& name) {
    std::string path = parent;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

// For a search's own items as it delivers them and for those of a
// directory read ahead alike.
bool add_child(std::vector<TraversalChild>& children, const std::string& parent_path, const DirectoryWork& work,
               std::size_t index, std::size_t identity_slot) {
    const ItemRecord& item = work_item(work, index);
    const char* name = work_name(work, index);
    if (!walk_enters(item, name)) return false;
    TraversalChild child;
    child.name.assign(name, item.name_length);
    child.host_path = child_path(parent_path, child.name);
    child.identified = item_may_be_directory(item);
    if (child.identified) child.identity = work_identity(work, identity_slot);
    children.push_back(std::move(child));
    return true;
}

void plan_children(TraversalChild& child) {
    const DirectoryWork& work = *child.work;
    const std::size_t count = work_result(work).item_count;
    while (child.items_planned < count) {
        const std::size_t index = child.items_planned;
        if (!work.chunk_done[index / work.chunk].load(std::memory_order_acquire)) return;
        // Counted once stored: a failed allocation leaves it to the next look.
        add_child(child.children, child.host_path, work, index, child.identities_planned);
        ++child.items_planned;
        if (item_may_be_directory(work_item(work, index))) ++child.identities_planned;
    }
}

bool drop_children_work(std::vector<TraversalChild>& children) {
    bool held = false;
    for (TraversalChild& child : children) {
        if (child.work) {
            cancel_work(*child.work);
            child.work.reset();
            held = true;
        }
        held = drop_children_work(child.children) || held;
        child.children.clear();
        child.items_planned = 0;
        child.identities_planned = 0;
        child.listed = false;
    }
    return held;
}
