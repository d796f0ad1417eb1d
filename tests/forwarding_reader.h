// A reader that hands every call to another, for tests that change one or
// two of the walk's reads and keep the rest: they override only those.
#pragma once

#include <string>
#include <vector>

#include "platform/walk/directory_reader.h"

namespace test {

class ForwardingReader : public DirectoryReader {
public:
    explicit ForwardingReader(const DirectoryReader& inner) : inner_(inner) {}
    int open_child(int parent, const char* name) const override { return inner_.open_child(parent, name); }
    int open_path(const std::string& host_path) const override { return inner_.open_path(host_path); }
    int reopen(int fd) const override { return inner_.reopen(fd); }
    bool identify(int fd, ItemIdentity* identity) const override { return inner_.identify(fd, identity); }
    bool read_names(int fd, ReadBuffer& buffer, std::string& names, std::vector<ItemRecord>& items) const override {
        return inner_.read_names(fd, buffer, names, items);
    }
    void fetch(ItemDirectory& directory, const char* name, ItemRecord& item, ItemIdentity* identity) const override {
        inner_.fetch(directory, name, item, identity);
    }
    std::vector<ItemIdentity> directories_above(int fd) const override { return inner_.directories_above(fd); }

protected:
    ~ForwardingReader() = default;
    const DirectoryReader& inner() const { return inner_; }

private:
    const DirectoryReader& inner_;
};

}  // namespace test
