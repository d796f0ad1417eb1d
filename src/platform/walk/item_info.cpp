// Item metadata from fstatat and the extended-attribute calls, relative to
// the directory's descriptor, or by bare name from a working directory
// moved to it where the kernel has no such attribute calls.
#include "platform/walk/item_info.h"

#include "platform/system/working_directory.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/dos_types.h"
#include "platform/system/time.h"

namespace {

// The *at attribute calls (Linux 6.13) spare the path lookup; without them
// the l* calls get the bare name or the descriptor's /proc link, never a
// path rebuilt from names.
#ifndef SYS_listxattrat
#if defined(__x86_64__) || defined(__aarch64__)
#define SYS_listxattrat 465
#define SYS_getxattrat 464
#endif
#endif

struct XattrArgs {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
};

uint64_t round_up_4(uint64_t value) { return (value + 3) & ~uint64_t{3}; }

// How the l* calls reach a directory's items (ItemDirectory::reach).
enum Reach : int {
    k_reach_unset = 0,
    k_reach_bare_name,    // the thread's working directory is the directory
    k_reach_proc_path,    // /proc/self/fd/<fd>/<name>
};

// Decided once per run: by bare name when this thread can make its working
// directory its own and move it (noting where to put it back, unless it
// resolves no relative path), else through the /proc link.
void choose_reach(ItemDirectory& directory) {
    directory.reach = k_reach_proc_path;
    if (working_directory_lost()) return;
    // Every run: a thread made since may share it. Cheap when already
    // unshared; a sandbox may refuse it.
    if (unshare(CLONE_FS) != 0) return;
    if (!working_directory_unused()) {
        directory.return_to.reset(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (directory.return_to.get() < 0) return;
    }
    if (fchdir(directory.fd) == 0) {
        directory.reach = k_reach_bare_name;
    } else {
        directory.return_to.reset();
    }
}

// The bare name, or the /proc path in path[PATH_MAX]; null when neither
// can be used (the item counts as unreadable).
const char* item_target(ItemDirectory& directory, const char* name, char* path) {
    if (directory.reach == k_reach_unset) choose_reach(directory);
    if (directory.reach == k_reach_bare_name) return name;
    const int length = std::snprintf(path, PATH_MAX, "/proc/self/fd/%d/%s", directory.fd, name);
    return length > 0 && length < PATH_MAX ? path : nullptr;
}

// The attribute names into buffer; target is set once the l* calls are needed.
long list_attributes(ItemDirectory& directory, const char* name, char* buffer, std::size_t size, char* path,
                     const char** target) {
#ifdef SYS_listxattrat
    std::atomic<int>& at_calls = directory.calls.state;
    if (at_calls.load(std::memory_order_relaxed) >= 0) {
        const long got = syscall(SYS_listxattrat, directory.fd, name, AT_SYMLINK_NOFOLLOW, buffer, size);
        if (got >= 0 || errno != ENOSYS) {
            if (at_calls.load(std::memory_order_relaxed) == 0) at_calls.store(1, std::memory_order_relaxed);
            return got;
        }
        at_calls.store(-1, std::memory_order_relaxed);
    }
#endif
    if (*target == nullptr) *target = item_target(directory, name, path);
    if (*target == nullptr) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return llistxattr(*target, buffer, size);
}

long attribute_value_size(int fd, const char* name, const char* attribute, const char* target) {
#ifdef SYS_getxattrat
    if (target == nullptr) {
        XattrArgs args{0, 0, 0};
        return syscall(SYS_getxattrat, fd, name, AT_SYMLINK_NOFOLLOW, attribute, &args, sizeof args);
    }
#endif
    (void)fd;
    (void)name;
    return lgetxattr(target, attribute, nullptr, 0);
}

// An attribute call's failure: none to read (0), or why the list is unread.
int attribute_error(int error) {
    switch (error) {
        case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
        case EOPNOTSUPP:
#endif
        case ENODATA:
        // Gone since its lstat, or an attribute removed since the list.
        case ENOENT:
        case ENOTDIR:
            return 0;
        default:
            return error;
    }
}

// The old platform's list size: 4, plus 9 + name + value per attribute,
// each rounded up to four bytes; 4 too when unreadable, with *error set.
uint32_t ea_list_size(ItemDirectory& directory, const char* name, int* error) {
    // Small first: the kernel allocates what is asked on every call, and
    // most items have none. On the stack: fetching never needs memory.
    char small[256];
    char path[PATH_MAX];
    // Null while the *at calls serve the item.
    const char* target = nullptr;
    char* buffer = small;
    long got = list_attributes(directory, name, small, sizeof small, path, &target);
    char large[XATTR_LIST_MAX];
    if (got < 0 && errno == ERANGE) {
        buffer = large;
        got = list_attributes(directory, name, large, sizeof large, path, &target);
    }
    if (got < 0) *error = attribute_error(errno);
    if (got <= 0) return 4;
    uint64_t total = 4;
    for (long position = 0; position < got;) {
        const char* attribute = buffer + position;
        const std::size_t length = strnlen(attribute, static_cast<std::size_t>(got - position));
        position += static_cast<long>(length) + 1;
        if (length == 0) continue;
        const long value = attribute_value_size(directory.fd, name, attribute, target);
        if (value < 0) {
            // Gone since the list: not counted. Unreadable: not counted, and said.
            if (*error == 0) *error = attribute_error(errno);
            continue;
        }
        total += round_up_4(9 + length + static_cast<uint64_t>(value));
    }
    return total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
}

}  // namespace

ItemDirectory::~ItemDirectory() {
    if (return_to.get() < 0) return;
    // Refused when its permissions changed: the thread's working directory is lost.
    if (fchdir(return_to.get()) != 0) note_working_directory_lost();
}

void fetch_item_info(ItemDirectory& directory, const char* name, ItemRecord& item, ItemIdentity* identity) {
    struct stat status;
    if (fstatat(directory.fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        set_item_missing(item, errno);
        return;
    }
    item.present = true;
    uint32_t attributes = 0;
    if (S_ISDIR(status.st_mode)) attributes |= FILE_DIRECTORY;
    if (!(status.st_mode & S_IWUSR)) attributes |= FILE_READONLY;
    if (name[0] == '.') attributes |= FILE_HIDDEN;
    if (S_ISREG(status.st_mode)) {
        attributes |= FILE_ARCHIVED;
    } else if (!S_ISDIR(status.st_mode) && !S_ISLNK(status.st_mode)) {
        attributes |= FILE_SYSTEM;
    }
    if (identity != nullptr) *identity = {status.st_dev, status.st_ino};
    item.size = status.st_size < 0 ? 0 : static_cast<uint64_t>(status.st_size);
    host_pack_time(status.st_mtim.tv_sec, &item.date, &item.time);
    int error = 0;
    item.ea_list = ea_list_size(directory, name, &error);
    if (error != 0) {
        attributes |= k_attributes_unread;
        item.error = item_errno(error);
    }
    item.attributes = static_cast<uint8_t>(attributes);
}
