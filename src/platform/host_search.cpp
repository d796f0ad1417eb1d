// Directory searches over the host's file system. A search reads the whole
// directory at once (getdents64 into one buffer), sorts the names, fetches
// every item's metadata relative to the directory descriptor on the worker
// pool, and then hands the items out one at a time, in order.
#include "platform/host.h"
#include "platform/host_internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The *at forms of the extended-attribute calls (Linux 6.13) spare the
// path lookup; older kernels and C libraries fall back to the l* calls.
#ifndef SYS_listxattrat
#if defined(__x86_64__)
#define SYS_listxattrat 465
#define SYS_getxattrat 464
#elif defined(__aarch64__)
#define SYS_listxattrat 465
#define SYS_getxattrat 464
#endif
#endif

struct XattrArgs {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
};

// One item of the search: fixed-size, the name kept in the search's arena.
struct ItemRecord {
    uint32_t name_offset;
    uint8_t name_length;
    bool present;        ///< false when the item vanished before its lstat
    uint16_t date;
    uint16_t time;
    uint32_t attributes;
    uint32_t ea_list;
    uint64_t size;
};

struct Ancestor {
    std::string path;    ///< host path as searched; empty for the starting point's own ancestors
    dev_t device;
    ino_t inode;
};

struct Search {
    bool active = false;
    std::string directory;          ///< host path of the directory searched
    std::string pattern;            ///< last component of the search text
    bool match_all = true;
    unsigned long attribute_mask = 0;
    std::string names;              ///< every name, each zero-terminated
    std::vector<ItemRecord> items;  ///< ascending byte order of names
    std::size_t next = 0;
    const FakeDirectory* fake = nullptr;
};

Search g_search;
const std::vector<FakeDirectory>* g_fake_table = nullptr;
std::vector<Ancestor> g_ancestors;
// 1 available, 0 unknown, -1 missing (ENOSYS once seen).
std::atomic<int> g_at_calls{0};

constexpr std::size_t k_read_buffer_size = 256 * 1024;
constexpr std::size_t k_inline_items = 24;
constexpr std::size_t k_largest_chunk = 256;

bool is_separator(char c) { return c == '\\' || c == '/'; }

void end_search() {
    g_search.active = false;
    g_search.fake = nullptr;
    g_search.next = 0;
    std::string().swap(g_search.names);
    std::vector<ItemRecord>().swap(g_search.items);
    std::string().swap(g_search.directory);
}

struct DirectoryFd {
    int fd = -1;
    DirectoryFd() = default;
    DirectoryFd(const DirectoryFd&) = delete;
    DirectoryFd& operator=(const DirectoryFd&) = delete;
    ~DirectoryFd() {
        if (fd >= 0) close(fd);
    }
};

struct Dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// Appends every name of the directory to the arena; false when reading fails.
bool read_names(int fd, std::string* names, std::vector<ItemRecord>* items) {
    static std::vector<char> buffer(k_read_buffer_size);
    for (;;) {
        const long got = syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        long position = 0;
        while (position < got) {
            const Dirent64* entry = reinterpret_cast<const Dirent64*>(buffer.data() + position);
            position += entry->d_reclen;
            const std::size_t length = std::strlen(entry->d_name);
            if (length == 0 || length > 255) continue;
            ItemRecord record{};
            record.name_offset = static_cast<uint32_t>(names->size());
            record.name_length = static_cast<uint8_t>(length);
            names->append(entry->d_name, length + 1);
            items->push_back(record);
        }
        if (names->size() > 0xF0000000u) return false;  // offsets are 32 bits
    }
}

uint64_t round_up_4(uint64_t value) { return (value + 3) & ~uint64_t{3}; }

struct MetadataJob {
    int fd;
    const std::string* directory;
    const char* names;
    ItemRecord* items;
};

long list_attributes(const MetadataJob& job, const char* name, std::vector<char>& buffer,
                     std::string& path) {
#ifdef SYS_listxattrat
    if (g_at_calls.load(std::memory_order_relaxed) >= 0) {
        const long got = syscall(SYS_listxattrat, job.fd, name, AT_SYMLINK_NOFOLLOW, buffer.data(), buffer.size());
        if (got >= 0 || errno != ENOSYS) {
            g_at_calls.store(1, std::memory_order_relaxed);
            return got;
        }
        g_at_calls.store(-1, std::memory_order_relaxed);
    }
#endif
    path = *job.directory;
    if (path.back() != '/') path += '/';
    path += name;
    return llistxattr(path.c_str(), buffer.data(), buffer.size());
}

long attribute_value_size(const MetadataJob& job, const char* name, const char* attribute,
                          const std::string& path) {
#ifdef SYS_getxattrat
    if (g_at_calls.load(std::memory_order_relaxed) > 0) {
        XattrArgs args{0, 0, 0};
        return syscall(SYS_getxattrat, job.fd, name, AT_SYMLINK_NOFOLLOW, attribute, &args, sizeof args);
    }
#endif
    (void)name;
    return lgetxattr(path.c_str(), attribute, nullptr, 0);
}

// The old platform's list size: 4, plus 9 + name + value per attribute,
// each rounded up to four bytes. 4 when there are none or they cannot be read.
uint32_t ea_list_size(const MetadataJob& job, const char* name) {
    thread_local std::vector<char> buffer(16 * 1024);
    thread_local std::string path;
    long got = list_attributes(job, name, buffer, path);
    if (got < 0 && errno == ERANGE) {
        buffer.resize(XATTR_LIST_MAX);
        got = list_attributes(job, name, buffer, path);
    }
    if (got <= 0) return 4;
    uint64_t total = 4;
    for (long position = 0; position < got;) {
        const char* attribute = buffer.data() + position;
        const std::size_t length = strnlen(attribute, static_cast<std::size_t>(got - position));
        position += static_cast<long>(length) + 1;
        if (length == 0) continue;
        const long value = attribute_value_size(job, name, attribute, path);
        if (value < 0) continue;  // gone or unreadable: it is not counted
        total += round_up_4(9 + length + static_cast<uint64_t>(value));
    }
    return total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
}

void fetch_metadata(void* context, std::size_t begin, std::size_t end) {
    const MetadataJob& job = *static_cast<const MetadataJob*>(context);
    for (std::size_t index = begin; index < end; ++index) {
        ItemRecord& item = job.items[index];
        const char* name = job.names + item.name_offset;
        struct stat status;
        if (fstatat(job.fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            item.present = false;
            continue;
        }
        item.present = true;
        uint32_t attributes = 0;
        // A name holding a backslash could lead the walk out of its tree.
        if (S_ISDIR(status.st_mode) && std::memchr(name, '\\', item.name_length) == nullptr)
            attributes |= FILE_DIRECTORY;
        if (!(status.st_mode & S_IWUSR)) attributes |= FILE_READONLY;
        if (name[0] == '.') attributes |= FILE_HIDDEN;
        if (S_ISREG(status.st_mode)) {
            attributes |= FILE_ARCHIVED;
        } else if (!S_ISDIR(status.st_mode) && !S_ISLNK(status.st_mode)) {
            attributes |= FILE_SYSTEM;
        }
        item.attributes = attributes;
        item.size = status.st_size < 0 ? 0 : static_cast<uint64_t>(status.st_size);
        host_pack_time(status.st_mtim.tv_sec, &item.date, &item.time);
        item.ea_list = ea_list_size(job, name);
    }
}

bool is_ancestor_path(const std::string& ancestor, const std::string& path) {
    if (ancestor.empty() || path.size() <= ancestor.size()) return false;
    if (path.compare(0, ancestor.size(), ancestor) != 0) return false;
    return ancestor.back() == '/' || path[ancestor.size()] == '/';
}

// The real directories above the starting point, so that a bind mount of
// any of them is caught too.
void seed_ancestors(const std::string& host_path) {
    g_ancestors.clear();
    char* real = realpath(host_path.c_str(), nullptr);
    if (real == nullptr) return;
    std::string resolved = real;
    free(real);
    for (std::size_t cut = 1; cut <= resolved.size(); ++cut) {
        if (cut != 1 && cut != resolved.size() && resolved[cut] != '/') continue;
        if (cut == resolved.size()) break;  // the directory itself
        const std::string prefix = resolved.substr(0, cut);
        struct stat status;
        if (stat(prefix.c_str(), &status) == 0) g_ancestors.push_back({std::string(), status.st_dev, status.st_ino});
    }
}

// False when the directory is one of those the walk is already inside:
// entering it again would repeat the tree without end.
bool enter_directory(const std::string& host_path, int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0) return false;
    while (!g_ancestors.empty() && !g_ancestors.back().path.empty() &&
           !is_ancestor_path(g_ancestors.back().path, host_path))
        g_ancestors.pop_back();
    if (g_ancestors.empty() || g_ancestors.back().path.empty()) seed_ancestors(host_path);
    for (const Ancestor& ancestor : g_ancestors) {
        if (ancestor.device == status.st_dev && ancestor.inode == status.st_ino) return false;
    }
    g_ancestors.push_back({host_path, status.st_dev, status.st_ino});
    return true;
}

bool wanted(const Search& search, const char* name, uint32_t attributes) {
    const uint32_t special = attributes & (FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY);
    if ((special & search.attribute_mask) != special) return false;
    return search.match_all || fnmatch(search.pattern.c_str(), name, 0) == 0;
}

void deliver(const char* name, std::size_t length, uint16_t date, uint16_t time, uint64_t size,
             uint32_t attributes, uint32_t ea_list, FILEFINDBUF4* result) {
    result->fdateLastWrite = date;
    result->ftimeLastWrite = time;
    result->cbFile = size;
    result->attrFile = attributes;
    result->cbList = ea_list;
    if (length > 255) length = 255;
    result->cchName = static_cast<uint8_t>(length);
    std::memcpy(result->achName, name, length);
    result->achName[length] = '\0';
}

APIRET next_item(FILEFINDBUF4* result, unsigned long* result_count) {
    Search& search = g_search;
    if (search.fake != nullptr) {
        if (search.next < search.fake->items.size()) {
            *result = search.fake->items[search.next++];
            if (result_count != nullptr) *result_count = 1;
            return NO_ERROR;
        }
    } else {
        while (search.next < search.items.size()) {
            const ItemRecord& item = search.items[search.next++];
            const char* name = search.names.data() + item.name_offset;
            if (!item.present || !wanted(search, name, item.attributes)) continue;
            deliver(name, item.name_length, item.date, item.time, item.size, item.attributes, item.ea_list, result);
            if (result_count != nullptr) *result_count = 1;
            return NO_ERROR;
        }
    }
    // The end of a search releases all it held.
    end_search();
    if (result_count != nullptr) *result_count = 0;
    return ERROR_NO_MORE_FILES;
}

APIRET start_host_search(const std::string& directory_text) {
    std::string host_path;
    if (!host_translate_path(directory_text, &host_path))
        return ERROR_PATH_NOT_FOUND;
    DirectoryFd directory;
    directory.fd = open(host_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (directory.fd < 0) return ERROR_PATH_NOT_FOUND;
    if (!enter_directory(host_path, directory.fd)) return ERROR_PATH_NOT_FOUND;
    Search& search = g_search;
    search.active = true;
    search.directory = host_path;
    if (!read_names(directory.fd, &search.names, &search.items)) {
        end_search();
        return ERROR_PATH_NOT_FOUND;
    }
    const char* names = search.names.data();
    std::sort(search.items.begin(), search.items.end(), [names](const ItemRecord& a, const ItemRecord& b) {
        return std::strcmp(names + a.name_offset, names + b.name_offset) < 0;
    });
    host_time_sync_zone();
    MetadataJob job{directory.fd, &search.directory, names, search.items.data()};
    const std::size_t count = search.items.size();
    if (count <= k_inline_items) {
        fetch_metadata(&job, 0, count);
    } else {
        // Small chunks keep every thread busy on directories of a hundred
        // items; large ones do not need more than a few per thread.
        const std::size_t threads = static_cast<std::size_t>(host_worker_count());
        std::size_t chunk = count / (threads * 4);
        chunk = std::clamp<std::size_t>(chunk, 8, k_largest_chunk);
        host_run_chunked(count, chunk, fetch_metadata, &job);
    }
    return NO_ERROR;
}

}  // namespace

APIRET DosFindFirst(const char* search_text, HDIR* handle, unsigned long attribute_mask, FILEFINDBUF4* result,
                    unsigned long result_length, unsigned long* result_count, unsigned long info_level) {
    (void)info_level;  // every search delivers the list size
    end_search();
    if (result_count != nullptr) *result_count = 0;
    if (search_text == nullptr || result == nullptr || result_length < sizeof(FILEFINDBUF4))
        return ERROR_BUFFER_OVERFLOW;
    if (handle != nullptr) *handle = HDIR_SYSTEM;

    const std::string text = search_text;
    std::size_t cut = text.size();
    while (cut > 0 && !is_separator(text[cut - 1])) --cut;
    // "C:*.*" names the current directory of C:.
    if (cut == 0 && text.size() >= 2 && text[1] == ':') cut = 2;
    const std::string directory_text = text.substr(0, cut);
    const std::string pattern = text.substr(cut);
    // The fake table is keyed by the directory part without its separator.
    std::string key = directory_text;
    if (!key.empty() && is_separator(key.back())) key.pop_back();

    if (g_fake_table != nullptr) {
        for (const FakeDirectory& fake : *g_fake_table) {
            if (fake.path == key) {
                g_search.active = true;
                g_search.fake = &fake;
                return next_item(result, result_count);
            }
        }
        return ERROR_PATH_NOT_FOUND;
    }

    g_search.pattern = pattern;
    g_search.match_all = pattern == "*.*" || pattern == "*" || pattern.empty();
    g_search.attribute_mask = attribute_mask;
    const APIRET rc = start_host_search(directory_text);
    if (rc != NO_ERROR) return rc;
    return next_item(result, result_count);
}

APIRET DosFindNext(HDIR handle, FILEFINDBUF4* result, unsigned long result_length, unsigned long* result_count) {
    if (result_count != nullptr) *result_count = 0;
    if (handle != HDIR_SYSTEM || !g_search.active) return ERROR_INVALID_HANDLE;
    if (result == nullptr || result_length < sizeof(FILEFINDBUF4)) return ERROR_BUFFER_OVERFLOW;
    return next_item(result, result_count);
}

void host_use_fake_directories(const std::vector<FakeDirectory>* table) {
    end_search();
    g_fake_table = table;
}

int host_open_search_count() { return g_search.active ? 1 : 0; }
