// Ancestors by device and inode, checked on every entry.
#include "platform/host_tree_guard.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host_internal.h"

namespace {

struct Ancestor {
    std::string path;    ///< host path as searched; empty for the starting point's own ancestors
    uint64_t device;
    uint64_t inode;
    bool children_known = false;
    bool children_lost = false;           ///< there was no memory to keep them: none is entered
    std::vector<ChildIdentity> children;  ///< its subdirectories as its search found them, by name
};

std::vector<Ancestor>* g_ancestors = make_lasting<std::vector<Ancestor>>();

// Whether path names a subdirectory the walk may enter from parent: one
// more name, not "." or "..", which the walk never enters.
bool is_child_path(const std::string& parent, const std::string& path) {
    if (parent.empty() || path.size() <= parent.size()) return false;
    if (path.compare(0, parent.size(), parent) != 0) return false;
    std::size_t name_start = parent.size();
    if (parent.back() != '/') {
        if (path[name_start] != '/') return false;
        ++name_start;
    }
    const std::string_view name = std::string_view(path).substr(name_start);
    return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

// The real directories above the starting point, so that a bind mount of
// any of them is caught too: found by going up through "..", which needs no
// path text and so works at any depth.
void seed_ancestors(const std::string& host_path) {
    g_ancestors->clear();
    UniqueFd directory(host_open_path(host_path, O_PATH | O_DIRECTORY));
    struct stat here;
    if (directory.get() < 0 || fstat(directory.get(), &here) != 0) return;
    std::vector<Ancestor> found;
    for (;;) {
        directory.reset(openat(directory.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat status;
        if (directory.get() < 0 || fstat(directory.get(), &status) != 0) break;
        // The root is its own parent.
        if (status.st_dev == here.st_dev && status.st_ino == here.st_ino) break;
        found.push_back({std::string(), status.st_dev, status.st_ino, false, false, {}});
        here = status;
    }
    g_ancestors->assign(std::make_move_iterator(found.rbegin()), std::make_move_iterator(found.rend()));
}

// Whether the directory opened as host_path is still the subdirectory that
// its parent's search delivered under that name; a link put in its place
// since then would lead the walk out of its tree.
bool same_as_searched(const Ancestor& parent, const std::string& host_path, dev_t device, ino_t inode) {
    if (!parent.children_known) return true;
    const std::size_t name_start = parent.path.size() + (parent.path.back() == '/' ? 0 : 1);
    if (host_path.size() <= name_start || host_path.find('/', name_start) != std::string::npos) return true;
    if (parent.children_lost) return false;
    const char* name = host_path.c_str() + name_start;
    auto found = std::lower_bound(parent.children.begin(), parent.children.end(), name,
                                  [](const ChildIdentity& child, const char* wanted) {
                                      return std::strcmp(child.name.c_str(), wanted) < 0;
                                  });
    if (found == parent.children.end() || found->name != name) return true;  // not from that search
    return found->device == device && found->inode == inode;
}

}  // namespace

void remember_children(const std::string& host_path, std::vector<ChildIdentity>&& children, bool complete) {
    if (g_ancestors->empty() || g_ancestors->back().path != host_path) return;
    Ancestor& ancestor = g_ancestors->back();
    ancestor.children_known = true;
    ancestor.children_lost = !complete;
    ancestor.children = complete ? std::move(children) : std::vector<ChildIdentity>();
}

// Entering a directory again would repeat the tree without end. The walk
// builds each child's path from its parent's, so the text tells which
// directory it enters from; any other search starts a new descent.
APIRET enter_directory(const std::string& host_path, const WorkPointer& work) {
    std::vector<Ancestor>& ancestors = *g_ancestors;
    while (!ancestors.empty() && !ancestors.back().path.empty() && !is_child_path(ancestors.back().path, host_path))
        ancestors.pop_back();
    if (ancestors.empty() || ancestors.back().path.empty()) {
        // The starting directory is always listed, even a bind mount of one
        // of its own ancestors: only what lies below it can repeat the tree.
        seed_ancestors(host_path);
    } else {
        if (!same_as_searched(ancestors.back(), host_path, work->device, work->inode))
            return ancestors.back().children_lost ? ERROR_NOT_ENOUGH_MEMORY : ERROR_PATH_NOT_FOUND;
        for (const Ancestor& ancestor : ancestors) {
            if (ancestor.device == work->device && ancestor.inode == work->inode) return ERROR_PATH_NOT_FOUND;
        }
    }
    ancestors.push_back({host_path, work->device, work->inode, false, false, {}});
    return NO_ERROR;
}
