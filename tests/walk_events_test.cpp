// What a walk could not read reaches its owner as events, in the order met,
// each with the item or the directory it concerns and its errno: through a
// fake tree whose reads fail where the table says, walked as the driver
// walks it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fake_directories.h"
#include "forwarding_reader.h"
#include "platform/host.h"
#include "platform/walk/directory_reader.h"
#include "test_support.h"

namespace {

// The fake table, with failures: opening a directory, an item's metadata,
// an item's attribute list, each by name.
class FailingReader final : public test::ForwardingReader {
public:
    FailingReader(const test::FakeReader& fake, std::map<std::string, int> directories,
                  std::map<std::string, int> items, std::map<std::string, int> attributes)
        : ForwardingReader(fake), directories_(std::move(directories)), items_(std::move(items)),
          attributes_(std::move(attributes)) {}
    int open_child(int parent, const char* name) const override {
        if (const auto found = directories_.find(name); found != directories_.end()) {
            errno = found->second;
            return -1;
        }
        return inner().open_child(parent, name);
    }
    void fetch(ItemDirectory& directory, const char* name, ItemRecord& item, ItemIdentity* identity) const override {
        inner().fetch(directory, name, item, identity);
        if (const auto found = items_.find(name); found != items_.end()) {
            set_item_missing(item, found->second);
        } else if (const auto unread = attributes_.find(name); unread != attributes_.end()) {
            item.attributes |= k_attributes_unread;
            item.error = item_errno(unread->second);
        }
    }

private:
    const std::map<std::string, int> directories_;
    const std::map<std::string, int> items_;
    const std::map<std::string, int> attributes_;
};

// The walker's side: the directory it lists, and every event as
// "directory|name|errno".
struct Seen {
    std::string directory;
    std::vector<std::string> events;
    std::vector<std::string> listed;  ///< "directory|name" for each item delivered
};

void note_event(void* context, const SearchFailure& failure) {
    Seen& seen = *static_cast<Seen*>(context);
    seen.events.push_back(seen.directory + "|" + failure.name + "|" + std::strerror(failure.error));
}

// As the driver walks: the directory's search to its end, then each
// subdirectory it delivered, entered in that order.
void walk(HostWalk& walk, const std::string& directory, Seen& seen) {
    seen.directory = directory;
    FILEFINDBUF4 found{};
    unsigned long count = 1;
    HDIR handle = walk.handle();
    std::vector<std::string> subdirectories;
    APIRET rc = DosFindFirst(("C:\\" + directory + "\\*.*").c_str(), &handle, 0, &found, sizeof found, &count,
                             FIL_QUERYEASIZE);
    while (rc == NO_ERROR) {
        seen.listed.push_back(directory + "|" + found.achName + (found.cbList != 4 ? "+attributes" : ""));
        if ((found.attrFile & FILE_DIRECTORY) != 0) subdirectories.push_back(found.achName);
        rc = DosFindNext(handle, &found, sizeof found, &count);
    }
    for (const std::string& name : subdirectories) {
        walk.enter_next();
        ::walk(walk, directory + "\\" + name, seen);
        walk.leave();
    }
}

TEST(WalkEvents, FailuresArriveInOrderWithWhatTheyConcern) {
    using test::search_result;
    const std::vector<test::FakeDirectory> table = {
        {"t",
         {search_result("a", FILE_DIRECTORY), search_result("b.txt"), search_result("c.txt", FILE_ARCHIVED, 1, 40),
          search_result("d.txt"), search_result("gone", FILE_DIRECTORY), search_result("locked", FILE_DIRECTORY),
          search_result("sealed", FILE_DIRECTORY)}},
        {"t\\a", {search_result("x.txt"), search_result("y.txt")}},
        {"t\\locked", {search_result("p"), search_result("q")}},
    };
    const test::FakeReader fake(table);
    const FailingReader reader(fake, {{"gone", ENOENT}, {"sealed", EIO}},
                               {{"b.txt", EIO}, {"y.txt", ENOENT}, {"p", EACCES}, {"q", EACCES}},
                               {{"c.txt", EPERM}});
    Seen seen;
    {
        HostWalk host_walk(nullptr, nullptr, reader);
        host_walk.deliver_failures_to({&seen, note_event});
        walk(host_walk, "t", seen);
        host_walk.leave();
    }
    // Gone is silent (the directory and y.txt); a directory whose every item
    // is refused is named once, as the directory; an item whose attribute
    // list failed is listed as having none, and named.
    const std::vector<std::string> events = {
        "t|b.txt|" + std::string(std::strerror(EIO)),
        "t|c.txt|" + std::string(std::strerror(EPERM)),
        "t\\locked||" + std::string(std::strerror(EACCES)),
        "t\\sealed||" + std::string(std::strerror(EIO)),
    };
    EXPECT_EQ(seen.events, events);
    const std::vector<std::string> listed = {"t|a",     "t|c.txt",  "t|d.txt", "t|gone",
                                             "t|locked", "t|sealed", "t\\a|x.txt"};
    EXPECT_EQ(seen.listed, listed);
}

}  // namespace
