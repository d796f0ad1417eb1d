// The worker pool driven alone: works whose listing blocks until the test
// lets it go, so that what waits for what can be seen, under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/walk/directory_reader.h"
#include "platform/walk/directory_work.h"
#include "platform/walk/walk_tuning.h"
#include "platform/walk/worker_pool.h"
#include "fake_directories.h"

namespace {

constexpr std::size_t k_items = 40;

// Every directory holds the same items; a listing on any thread but the
// test's waits at the gate until it opens.
class GatedReader final : public DirectoryReader {
public:
    explicit GatedReader(std::thread::id test) : test_(test) {}
    int open_child(int, const char*) const override { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
    int open_path(const std::string&) const override { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
    int reopen(int) const override { return -1; }
    bool identify(int fd, ItemIdentity* identity) const override {
        *identity = {1, static_cast<uint64_t>(fd)};
        return true;
    }
    bool read_names(int, ReadBuffer&, std::string& names, std::vector<ItemRecord>& items) const override {
        if (std::this_thread::get_id() != test_) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++blocked_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_; });
        }
        for (std::size_t k = 0; k < k_items; ++k) {
            ItemRecord item{};
            item.name_offset = static_cast<uint32_t>(names.size());
            const std::string name = "item" + std::to_string(100 + k);
            item.name_length = static_cast<uint8_t>(name.size());
            item.kind = DT_REG;
            names.append(name).push_back('\0');
            items.push_back(item);
        }
        return true;
    }
    void fetch(ItemDirectory&, const char*, ItemRecord& item, ItemIdentity*) const override {
        item.present = true;
        item.attributes = FILE_ARCHIVED;
        item.size = 7;
    }
    std::vector<ItemIdentity> directories_above(int) const override { return {}; }

    bool wait_blocked(int count) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return blocked_ >= count; });
    }
    void open_gate() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    const std::thread::id test_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int blocked_ = 0;
    mutable bool open_ = false;
};

// Workers take the queue's listings; while their steps block, the wait for
// idle workers waits and the works they hold stay in listing; once let go,
// every work is listed whole, its chunks of one item each run by whoever
// is free, and the pool stops and joins.
TEST(WorkerPool, StepsThatBlockHoldTheWaitsUntilLetGo) {
    WalkTuning tuning = k_walk_tuning;
    tuning.prompt.smallest_chunk = tuning.waiting.smallest_chunk = 1;
    tuning.chunk_waiting_on_items = tuning.chunk_waiting_on_reads = tuning.largest_chunk = 1;
    const GatedReader reader(std::this_thread::get_id());
    AttributeCalls calls;  // outlives the pool, whose workers read it
    WorkerPool pool({&tuning, test::fixed_threads(4)});  // three workers and the test's thread
    ASSERT_TRUE(pool.has_workers());
    std::vector<WorkPointer> works;
    for (int k = 0; k < 6; ++k) works.push_back(make_work("/d" + std::to_string(k), "d", nullptr, WalkKeeps{}, reader, calls));
    pool.request(works.data(), works.size(), false);
    ASSERT_TRUE(reader.wait_blocked(3)) << "the workers did not take the listings";

    std::atomic<bool> idle{false};
    std::thread waiter([&] {
        pool.wait_workers_idle();
        idle = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(idle.load()) << "the wait for idle workers ended while their steps blocked";
    int listing = 0;
    for (const WorkPointer& work : works) listing += work->state.load() == k_listing;
    EXPECT_EQ(listing, 3);

    reader.open_gate();
    waiter.join();
    EXPECT_TRUE(idle.load());
    for (const WorkPointer& work : works) {
        pool.wait_listed(*work);
        ASSERT_EQ(work_result(*work).error, NO_ERROR);
        ASSERT_EQ(work_result(*work).item_count, k_items);
        EXPECT_EQ(work->chunk, 1u);
        pool.request(&work, 1, true);
        for (std::size_t index = 0; index < k_items; ++index) {
            pool.wait_item(*work, index);
            EXPECT_TRUE(work_item(*work, index).present) << index;
            EXPECT_EQ(work_item(*work, index).size, 7u) << index;
        }
    }
    pool.stop();
}

// Stopping while a worker's step blocks waits for that step, and for
// nothing else once it is let go.
TEST(WorkerPool, StopWaitsForTheStepInHand) {
    const GatedReader reader(std::this_thread::get_id());
    AttributeCalls calls;  // outlives the pool, whose workers read it
    WorkerPool pool({&k_walk_tuning, test::fixed_threads(2)});
    const std::vector<WorkPointer> works = {make_work("/d", "d", nullptr, WalkKeeps{}, reader, calls)};
    pool.request(works.data(), works.size(), false);
    ASSERT_TRUE(reader.wait_blocked(1));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        pool.stop();
        stopped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(stopped.load()) << "the pool stopped with a worker in a step";
    reader.open_gate();
    stopper.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(works[0]->state.load(), k_listed);
}

}  // namespace
