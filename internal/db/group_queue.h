#pragma once

// The group-commit queue both backends' write paths share. Callers queue a request and wait;
// one thread takes every request waiting at that moment (oldest first, at most kMaxGroup, and
// no further one that would carry the group past kMaxGroupBytes, but always at least one,
// never waiting for more), hands the group to the backend's hook, which writes each request's
// result, and then answers the group: each waiting caller is woken on its own, so a commit
// wakes only the threads it answers.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <semaphore>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::db::detail {

// `Request` has a member `bytes`: what it adds to its group (SQL text and values).
template <typename Request>
class GroupQueue {
 public:
  static constexpr std::size_t kMaxGroup = 256;
  // A group takes no further request that would carry it past this many bytes; a single larger
  // one runs in a group of its own.
  static constexpr std::size_t kMaxGroupBytes = std::size_t{4} << 20;

  // Runs one group on the queue's thread: sets every request's result.
  using RunGroup = std::function<void(std::span<Request* const> group)>;

  // Starts the thread. `at_exit` runs on it once the last group is answered (to close what
  // only that thread uses).
  explicit GroupQueue(RunGroup run_group, std::function<void()> at_exit = {})
      : run_group_(std::move(run_group)),
        at_exit_(std::move(at_exit)),
        thread_([this] { run(); }) {}
  ~GroupQueue() { Close(); }
  GroupQueue(const GroupQueue&) = delete;
  GroupQueue& operator=(const GroupQueue&) = delete;

  // Queues `request` and waits until its group was run and answered; false (nothing queued)
  // after Close. `request` stays the caller's: it lives on the caller's stack while it waits.
  [[nodiscard]] bool Submit(Request& request) {
    Slot slot{.request = &request};
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      queue_.push_back(&slot);
      ++pending_;
    }
    work_.notify_one();
    slot.answered.acquire();
    return true;
  }

  // Requests accepted and not yet answered (waiting for their group or running in it).
  [[nodiscard]] std::size_t Pending() {
    std::lock_guard lock(mu_);
    return pending_;
  }

  // Runs the requests already waiting, then ends the thread. Later calls of Submit fail.
  // Idempotent.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    work_.notify_all();
    std::lock_guard join(join_mu_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Slot {
    Request* request = nullptr;
    // Released by the queue's thread once the result is in; the slot may be gone right after.
    std::binary_semaphore answered{0};
  };

  void run() {
    std::vector<Slot*> slots;
    std::vector<Request*> group;
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) break;  // closed, and every accepted request is answered
      slots.clear();
      group.clear();
      std::size_t bytes = 0;
      while (!queue_.empty() && group.size() < kMaxGroup &&
             (group.empty() || bytes + queue_.front()->request->bytes <= kMaxGroupBytes)) {
        bytes += queue_.front()->request->bytes;
        slots.push_back(queue_.front());
        group.push_back(queue_.front()->request);
        queue_.pop_front();
      }
      lock.unlock();
      run_group_(group);  // the results are written before each slot's release below
      lock.lock();
      pending_ -= slots.size();
      lock.unlock();
      for (Slot* s : slots) s->answered.release();
      lock.lock();
    }
    lock.unlock();
    if (at_exit_) at_exit_();
  }

  const RunGroup run_group_;
  const std::function<void()> at_exit_;

  std::mutex mu_;
  std::condition_variable work_;  // a request is queued, or Close
  std::deque<Slot*> queue_;       // guarded by mu_
  std::size_t pending_ = 0;       // guarded by mu_
  bool closed_ = false;           // guarded by mu_

  std::mutex join_mu_;  // serializes Close's join
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace korvane::db::detail
