#include "internal/db/group_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane::db::detail {
namespace {

struct Item {
  std::size_t bytes = 1;
  int group = -1;  // which group ran it, set by the hook
};

// A hook that holds the first group until released, so that the callers behind it queue up.
class Recorder {
 public:
  void Run(std::span<Item* const> group) {
    std::unique_lock lock(mu_);
    const int n = static_cast<int>(sizes_.size());
    sizes_.push_back(group.size());
    for (Item* item : group) item->group = n;
    if (n == 0) released_.wait(lock, [&] { return released; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released = true;
    released_.notify_all();
  }
  std::vector<std::size_t> Sizes() {
    std::lock_guard lock(mu_);
    return sizes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  bool released = false;
  std::vector<std::size_t> sizes_;
};

using Queue = GroupQueue<Item>;

// Runs `items` each from its own thread once the first (alone) holds the hook, and waits until
// all are queued.
void submitBehindFirst(Queue& queue, Recorder& recorder, std::vector<Item>& items) {
  std::vector<std::thread> callers;
  Item first;
  callers.emplace_back([&] { EXPECT_TRUE(queue.Submit(first)); });
  while (recorder.Sizes().empty()) std::this_thread::yield();
  for (Item& item : items) callers.emplace_back([&] { EXPECT_TRUE(queue.Submit(item)); });
  while (queue.Pending() < items.size() + 1) std::this_thread::yield();
  recorder.Release();
  for (std::thread& t : callers) t.join();
}

TEST(GroupQueueTest, WaitingRequestsShareAGroupUpToItsBounds) {
  struct Case {
    std::size_t count;
    std::size_t bytes;
    std::vector<std::size_t> want;  // the sizes of the groups after the first
  };
  const Case cases[] = {
      {10, 1, {10}},
      {Queue::kMaxGroup + 3, 1, {Queue::kMaxGroup, 3}},
      // Each is over a third of the byte bound: two fit in a group.
      {5, Queue::kMaxGroupBytes / 3 + 1, {2, 2, 1}},
      // One larger than the bound runs alone, never waiting.
      {2, Queue::kMaxGroupBytes + 1, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    Recorder recorder;
    Queue queue([&](std::span<Item* const> group) { recorder.Run(group); });
    std::vector<Item> items(c.count, Item{.bytes = c.bytes});
    submitBehindFirst(queue, recorder, items);
    std::vector<std::size_t> sizes = recorder.Sizes();
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.front(), 1u);
    sizes.erase(sizes.begin());
    EXPECT_EQ(sizes, c.want);
    for (const Item& item : items) EXPECT_GT(item.group, 0);
    EXPECT_EQ(queue.Pending(), 0u);
  }
}

TEST(GroupQueueTest, CloseAnswersWhatWasAcceptedThenRefuses) {
  Recorder recorder;
  std::atomic<int> exits{0};
  std::thread::id hook_thread;
  std::thread::id exit_thread;
  Queue queue(
      [&](std::span<Item* const> group) {
        hook_thread = std::this_thread::get_id();
        recorder.Run(group);
      },
      [&] {
        exit_thread = std::this_thread::get_id();
        ++exits;
      });
  std::vector<Item> items(4);
  std::thread closer;
  {
    std::vector<std::thread> callers;
    Item first;
    callers.emplace_back([&] { EXPECT_TRUE(queue.Submit(first)); });
    while (recorder.Sizes().empty()) std::this_thread::yield();
    for (Item& item : items) callers.emplace_back([&] { EXPECT_TRUE(queue.Submit(item)); });
    while (queue.Pending() < items.size() + 1) std::this_thread::yield();
    closer = std::thread([&] { queue.Close(); });  // waits for the accepted ones
    recorder.Release();
    for (std::thread& t : callers) t.join();
  }
  closer.join();
  for (const Item& item : items) EXPECT_EQ(item.group, 1);
  Item late;
  EXPECT_FALSE(queue.Submit(late));
  EXPECT_EQ(late.group, -1);
  queue.Close();  // idempotent
  EXPECT_EQ(exits.load(), 1);
  EXPECT_EQ(exit_thread, hook_thread);
}

}  // namespace
}  // namespace korvane::db::detail
