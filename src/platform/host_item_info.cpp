// Item metadata from fstatat and the extended-attribute calls, relative to
// the directory's descriptor.
#include "platform/host_item_info.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/host.h"
#include "platform/host_internal.h"

namespace {

// The *at forms of the extended-attribute calls (Linux 6.13) spare the
// path lookup; older kernels and C libraries fall back to the l* calls.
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

// 1 available, 0 unknown, -1 missing (ENOSYS once seen). Read by every
// worker for every item: alone on its cache line, so that no variable the
// walk writes (the pager's line count) drags that line between processors.
struct alignas(64) AtCalls {
    std::atomic<int> state{0};
};
AtCalls g_at_calls_line;
std::atomic<int>& g_at_calls = g_at_calls_line.state;

uint64_t round_up_4(uint64_t value) { return (value + 3) & ~uint64_t{3}; }

// The item's path for the l* calls, in path[PATH_MAX]: through the
// directory's descriptor when the whole path would be too long.
void item_path(int fd, const std::string& directory, const char* name, char* path) {
    const std::size_t name_length = std::strlen(name);
    if (directory.size() + 1 + name_length < PATH_MAX) {
        std::memcpy(path, directory.data(), directory.size());
        std::size_t used = directory.size();
        if (used == 0 || path[used - 1] != '/') path[used++] = '/';
        std::memcpy(path + used, name, name_length + 1);
    } else {
        std::snprintf(path, PATH_MAX, "/proc/self/fd/%d/%s", fd, name);
    }
}

long list_attributes(int fd, const std::string& directory, const char* name, char* buffer, std::size_t size,
                     char* path) {
#ifdef SYS_listxattrat
    if (g_at_calls.load(std::memory_order_relaxed) >= 0) {
        const long got = syscall(SYS_listxattrat, fd, name, AT_SYMLINK_NOFOLLOW, buffer, size);
        if (got >= 0 || errno != ENOSYS) {
            if (g_at_calls.load(std::memory_order_relaxed) == 0) g_at_calls.store(1, std::memory_order_relaxed);
            return got;
        }
        g_at_calls.store(-1, std::memory_order_relaxed);
    }
#endif
    if (path[0] == '\0') item_path(fd, directory, name, path);
    return llistxattr(path, buffer, size);
}

long attribute_value_size(int fd, const char* name, const char* attribute, const char* path) {
#ifdef SYS_getxattrat
    if (g_at_calls.load(std::memory_order_relaxed) > 0) {
        XattrArgs args{0, 0, 0};
        return syscall(SYS_getxattrat, fd, name, AT_SYMLINK_NOFOLLOW, attribute, &args, sizeof args);
    }
#endif
    (void)fd;
    (void)name;
    return lgetxattr(path, attribute, nullptr, 0);
}

// The old platform's list size: 4, plus 9 + name + value per attribute,
// each rounded up to four bytes. 4 when there are none or they cannot be read.
uint32_t ea_list_size(int fd, const std::string& directory, const char* name) {
    // Small first: the kernel allocates a buffer of the size asked for on
    // every call, and most items have no attributes at all. Fixed buffers,
    // so that fetching metadata never needs memory it might not get.
    thread_local char small[256];
    thread_local char large[XATTR_LIST_MAX];
    thread_local char path[PATH_MAX];
    path[0] = '\0';
    char* buffer = small;
    long got = list_attributes(fd, directory, name, small, sizeof small, path);
    if (got < 0 && errno == ERANGE) {
        buffer = large;
        got = list_attributes(fd, directory, name, large, sizeof large, path);
    }
    if (got <= 0) return 4;
    uint64_t total = 4;
    for (long position = 0; position < got;) {
        const char* attribute = buffer + position;
        const std::size_t length = strnlen(attribute, static_cast<std::size_t>(got - position));
        position += static_cast<long>(length) + 1;
        if (length == 0) continue;
        if (path[0] == '\0' && g_at_calls.load(std::memory_order_relaxed) <= 0) item_path(fd, directory, name, path);
        const long value = attribute_value_size(fd, name, attribute, path);
        if (value < 0) continue;  // gone or unreadable: it is not counted
        total += round_up_4(9 + length + static_cast<uint64_t>(value));
    }
    return total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
}

}  // namespace

void fetch_item_info(int fd, const std::string& directory, const char* name, ItemRecord& item,
                     ItemIdentity* identity) {
    struct stat status;
    if (fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        item.present = false;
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
    item.attributes = static_cast<uint8_t>(attributes);
    if (identity != nullptr) *identity = {status.st_dev, status.st_ino};
    item.size = status.st_size < 0 ? 0 : static_cast<uint64_t>(status.st_size);
    host_pack_time(status.st_mtim.tv_sec, &item.date, &item.time);
    item.ea_list = ea_list_size(fd, directory, name);
}
