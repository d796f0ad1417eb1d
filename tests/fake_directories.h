// Directories served from memory to a walk, through the reader a walk is
// given: a table of directories, each with its items, read by the same
// traversal, works and workers as the host's file system is. Items can
// carry values the host cannot produce.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/walk/directory_reader.h"
#include "platform/walk/walk_tuning.h"

namespace test {

/// A walk's threads fixed at count, whatever the processors: one watching,
/// all but the walk's own running.
inline WalkThreads fixed_threads(int count) { return {count, count, 1, count > 1 ? count - 1 : 1}; }

/// A directory served from memory instead of the file system.
struct FakeDirectory {
    std::string path;                  ///< as the walk names it, with backslashes: "t", "t\\sub"
    std::vector<FILEFINDBUF4> items;   ///< its items, in any order
};

/// Serves the table: a directory's descriptor is a real one (of /dev/null),
/// so that the walk may close it as any other.
class FakeReader final : public DirectoryReader {
public:
    /// kinds_unread: the reads give no item's kind, as on a file system
    /// without entry types, so only the fetched metadata tells.
    explicit FakeReader(const std::vector<FakeDirectory>& table, bool kinds_unread = false)
        : table_(table), kinds_unread_(kinds_unread) {}
    ~FakeReader() = default;

    int open_child(int parent, const char* name) const override {
        const FakeDirectory* directory = directory_of(parent);
        if (directory == nullptr) return fail(EBADF);
        return open_key(directory->path + "\\" + name);
    }

    int open_path(const std::string& host_path) const override {
        // The table's keys are the ends of host paths.
        for (const FakeDirectory& directory : table_) {
            std::string tail = "/" + directory.path;
            for (char& c : tail) c = c == '\\' ? '/' : c;
            if (host_path.size() >= tail.size() && host_path.compare(host_path.size() - tail.size(), tail.size(), tail) == 0)
                return open_key(directory.path);
        }
        return fail(ENOENT);
    }

    int reopen(int) const override { return -1; }

    bool identify(int fd, ItemIdentity* identity) const override {
        const FakeDirectory* directory = directory_of(fd);
        if (directory == nullptr) return false;
        *identity = identity_of(directory->path);
        return true;
    }

    bool read_names(int fd, ReadBuffer&, std::string& names, std::vector<ItemRecord>& items) const override {
        const FakeDirectory* directory = directory_of(fd);
        if (directory == nullptr) return false;
        for (const FILEFINDBUF4& found : directory->items) {
            ItemRecord item{};
            item.name_offset = static_cast<uint32_t>(names.size());
            item.name_length = found.cchName;
            item.kind = kinds_unread_ ? DT_UNKNOWN : (found.attrFile & FILE_DIRECTORY) ? DT_DIR : DT_REG;
            names.append(found.achName, found.cchName);
            names.push_back('\0');
            items.push_back(item);
        }
        return true;
    }

    void fetch(ItemDirectory& where, const char* name, ItemRecord& item, ItemIdentity* identity) const override {
        item.present = false;
        const FakeDirectory* directory = directory_of(where.fd);
        if (directory == nullptr) return;
        for (const FILEFINDBUF4& found : directory->items) {
            if (std::strcmp(found.achName, name) != 0) continue;
            item.present = true;
            item.size = found.cbFile;
            item.ea_list = found.cbList;
            item.date = found.fdateLastWrite;
            item.time = found.ftimeLastWrite;
            item.attributes = static_cast<uint8_t>(found.attrFile);
            if (identity != nullptr) *identity = identity_of(directory->path + "\\" + name);
            return;
        }
    }

    std::vector<ItemIdentity> directories_above(int) const override { return {}; }

private:
    static int fail(int error) {
        errno = error;
        return -1;
    }

    int open_key(const std::string& key) const {
        for (const FakeDirectory& directory : table_) {
            if (directory.path != key) continue;
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) return -1;
            const std::lock_guard<std::mutex> lock(mutex_);
            open_[fd] = &directory;
            return fd;
        }
        return fail(ENOENT);
    }

    const FakeDirectory* directory_of(int fd) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = open_.find(fd);
        return found == open_.end() ? nullptr : found->second;
    }

    // Every path its own identity, whether or not the table holds it.
    static ItemIdentity identity_of(const std::string& key) { return {7, std::hash<std::string>{}(key)}; }

    const std::vector<FakeDirectory>& table_;
    const bool kinds_unread_;
    mutable std::mutex mutex_;
    mutable std::map<int, const FakeDirectory*> open_;
};

}  // namespace test
