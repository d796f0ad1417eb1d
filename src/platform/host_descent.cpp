// The walk's current path: the directories it is inside, each held open,
// and the real directories above its start, checked on every entry.
#include "platform/host_descent.h"

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Level {
    std::string name;                     ///< in its parent; empty for a start
    std::string host_path;                ///< for opening its children when fd is given up
    std::shared_ptr<UniqueFd> fd;         ///< the open directory; null until entered, or given up
    uint64_t device = 0;                  ///< identity, once entered
    uint64_t inode = 0;
    bool entered = false;                 ///< its search opened it and it passed the checks
    bool children_known = false;          ///< its search ran to its end
    bool children_lost = false;           ///< there was no memory to keep them: none is entered
    std::vector<ChildIdentity> children;  ///< its subdirectories as its search found them, by name
};

struct Descent {
    std::vector<Level> levels;              ///< outermost first
    bool announced = false;                 ///< the last level was announced and not yet searched
    std::vector<ItemIdentity> above_start;  ///< the real directories above the start
};

Descent* g_descent = make_lasting<Descent>();

bool same_identity(uint64_t device, uint64_t inode, const DirectoryWork& work) {
    return device == work_result(work).device && inode == work_result(work).inode;
}

// The real directories above the start, so that a bind mount of any of them
// is caught too: found by going up through "..", which needs no path text
// and so works at any depth.
void seed_above_start(int start_fd) {
    std::vector<ItemIdentity>& above = g_descent->above_start;
    above.clear();
    struct stat here;
    if (start_fd < 0 || fstat(start_fd, &here) != 0) return;
    UniqueFd directory(openat(start_fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat status;
    while (directory.get() >= 0 && fstat(directory.get(), &status) == 0) {
        // The root is its own parent.
        if (status.st_dev == here.st_dev && status.st_ino == here.st_ino) break;
        above.push_back({status.st_dev, status.st_ino});
        here = status;
        directory.reset(openat(directory.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
}

// Whether the child is the subdirectory its parent's search delivered
// under its name: a link put in its place since would lead out of the tree.
APIRET check_against_parent(const Level& parent, const std::string& name, const DirectoryWork& work) {
    if (!parent.entered || !parent.children_known) return ERROR_PATH_NOT_FOUND;
    if (parent.children_lost) return ERROR_NOT_ENOUGH_MEMORY;
    const auto found = std::lower_bound(parent.children.begin(), parent.children.end(), name,
                                        [](const ChildIdentity& child, const std::string& wanted) {
                                            return std::strcmp(child.name.c_str(), wanted.c_str()) < 0;
                                        });
    if (found == parent.children.end() || found->name != name) return ERROR_PATH_NOT_FOUND;
    return same_identity(found->device, found->inode, work) ? NO_ERROR : ERROR_PATH_NOT_FOUND;
}

}  // namespace

void host_walk_enter(const char* name) {
    Descent& descent = *g_descent;
    Level child;
    child.name = name;
    if (!descent.levels.empty()) {
        const std::string& parent = descent.levels.back().host_path;
        child.host_path = parent + (!parent.empty() && parent.back() == '/' ? "" : "/") + name;
    }
    descent.levels.push_back(std::move(child));
    descent.announced = true;
}

void host_walk_leave() {
    Descent& descent = *g_descent;
    if (!descent.levels.empty()) descent.levels.pop_back();
    descent.announced = false;
}

NextSearch descent_next() {
    const Descent& descent = *g_descent;
    NextSearch next;
    if (!descent.announced || descent.levels.size() < 2) return next;
    const Level& child = descent.levels.back();
    const Level& parent = descent.levels[descent.levels.size() - 2];
    next.is_child = true;
    next.name = child.name;
    next.host_path = child.host_path;
    next.parent = parent.fd;
    next.depth = descent.levels.size() - 1;
    return next;
}

void descent_restart() {
    Descent& descent = *g_descent;
    descent.levels.clear();
    descent.announced = false;
    descent.above_start.clear();
}

APIRET descent_enter(const NextSearch& next, const WorkPointer& work) {
    Descent& descent = *g_descent;
    if (!next.is_child) {
        // The start is always listed, even a bind mount of one of its own
        // ancestors: only what lies below it can repeat the tree.
        descent_restart();
        Level start;
        start.host_path = work_path(*work);
        descent.levels.push_back(std::move(start));
    } else {
        descent.announced = false;
        if (const APIRET rc = check_against_parent(descent.levels[next.depth - 1], next.name, *work)) return rc;
        // Entering a directory again would repeat the tree without end.
        for (std::size_t k = 0; k < next.depth; ++k) {
            if (same_identity(descent.levels[k].device, descent.levels[k].inode, *work)) return ERROR_PATH_NOT_FOUND;
        }
        for (const ItemIdentity& above : descent.above_start) {
            if (same_identity(above.device, above.inode, *work)) return ERROR_PATH_NOT_FOUND;
        }
    }
    Level& level = descent.levels.back();
    const WorkResult& listed = work_result(*work);
    level.fd = listed.directory;
    level.device = listed.device;
    level.inode = listed.inode;
    level.entered = true;
    if (!next.is_child) seed_above_start(level.fd ? level.fd->get() : -1);
    return NO_ERROR;
}

void descent_remember_children(std::vector<ChildIdentity>&& children, bool complete) {
    Descent& descent = *g_descent;
    if (descent.levels.empty() || descent.announced) return;
    Level& level = descent.levels.back();
    if (!level.entered) return;
    level.children_known = true;
    level.children_lost = !complete;
    level.children = complete ? std::move(children) : std::vector<ChildIdentity>();
}

bool descent_release_descriptors() {
    Descent& descent = *g_descent;
    if (descent.levels.empty()) return false;
    // The innermost entered level is the one the next child is opened from.
    const std::size_t keep = descent.announced && descent.levels.size() >= 2 ? descent.levels.size() - 2
                                                                             : descent.levels.size() - 1;
    bool released = false;
    for (std::size_t k = 0; k < descent.levels.size(); ++k) {
        if (k == keep || !descent.levels[k].fd) continue;
        descent.levels[k].fd.reset();
        released = true;
    }
    return released;
}
