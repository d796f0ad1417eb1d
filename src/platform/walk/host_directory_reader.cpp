// The host's file system as a walk reads it.
#include "platform/walk/directory_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/system/unique_fd.h"
#include "platform/system/paths.h"
#include "platform/walk/dos_search.h"

namespace {

class HostDirectoryReader final : public DirectoryReader {
public:
    constexpr HostDirectoryReader() = default;

    int open_child(int parent, const char* name) const override {
        return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    }

    int open_path(const std::string& host_path) const override {
        return host_open_path(host_path, O_RDONLY | O_DIRECTORY | O_NOCTTY);
    }

    int reopen(int fd) const override { return openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

    bool identify(int fd, ItemIdentity* identity) const override {
        struct stat status;
        if (fstat(fd, &status) != 0) return false;
        *identity = {status.st_dev, status.st_ino};
        return true;
    }

    bool read_names(int fd, ReadBuffer& buffer, std::string& names, std::vector<ItemRecord>& items) const override {
        return read_directory_names(fd, buffer, names, items);
    }

    void fetch(ItemDirectory& directory, const char* name, ItemRecord& item, ItemIdentity* identity) const override {
        fetch_item_info(directory, name, item, identity);
    }

    // Up through "..": no path text, so any depth.
    std::vector<ItemIdentity> directories_above(int start_fd) const override {
        std::vector<ItemIdentity> above;
        struct stat here;
        if (start_fd < 0 || fstat(start_fd, &here) != 0) return above;
        UniqueFd directory(openat(start_fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat status;
        while (directory.get() >= 0 && fstat(directory.get(), &status) == 0) {
            // The root is its own parent.
            if (status.st_dev == here.st_dev && status.st_ino == here.st_ino) break;
            above.push_back({status.st_dev, status.st_ino});
            here = status;
            directory.reset(openat(directory.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
        return above;
    }
};

// Trivially destroyed: a worker may read through it while the process exits.
constinit const HostDirectoryReader g_host_reader;

}  // namespace

const DirectoryReader& host_directory_reader() { return g_host_reader; }
