#pragma once

// The group-commit queue of the PostgreSQL write path, with more than one group in flight.
// Callers queue a request and wait; a runner thread takes every request waiting at that moment
// (oldest first, at most kMaxGroup, and no further one that would carry the group past
// kMaxGroupBytes, but always at least one, never waiting for more) and hands the group to the
// backend's hook. One group at a time runs its statements: the next runner takes its group
// once the hook says the statements are done and only the commit is left (or the hook
// returned), so that one group's statements run while the one before it commits. Each caller
// is woken alone once its group is answered.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::db::detail {

// `Request` has a member `bytes`: what it adds to its group (SQL text and values).
template <typename Request>
class PgWriteQueue {
 public:
  static constexpr std::size_t kMaxGroup = 256;
  static constexpr std::size_t kMaxGroupBytes = std::size_t{4} << 20;

  // Runs one group on a runner: sets every request's result, and calls `executed` once the
  // next group may begin (it is called for it at the latest when the hook returns).
  using RunGroup =
      std::function<void(std::span<Request* const> group, const std::function<void()>& executed)>;

  // Starts `runners` threads (at least one).
  PgWriteQueue(RunGroup run_group, std::size_t runners) : run_group_(std::move(run_group)) {
    if (runners == 0) runners = 1;
    threads_.reserve(runners);
    for (std::size_t i = 0; i < runners; ++i) threads_.emplace_back([this] { run(); });
  }
  ~PgWriteQueue() { Close(); }
  PgWriteQueue(const PgWriteQueue&) = delete;
  PgWriteQueue& operator=(const PgWriteQueue&) = delete;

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
    std::unique_lock mine(slot.mu);
    slot.answered.wait(mine, [&] { return slot.done; });
    return true;
  }

  // Requests accepted and not yet answered (waiting for their group or running in it).
  [[nodiscard]] std::size_t Pending() {
    std::lock_guard lock(mu_);
    return pending_;
  }

  // Runs the requests already waiting, then ends the runners. Later calls of Submit fail.
  // Idempotent.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    work_.notify_all();
    std::lock_guard join(join_mu_);
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  struct Slot {
    Request* request = nullptr;
    // The caller waits on its own: the runner sets `done` and wakes it under `mu`, and touches
    // the slot no more once it let go of `mu`.
    std::mutex mu{};
    std::condition_variable answered{};
    bool done = false;  // guarded by mu
  };

  void run() {
    std::vector<Slot*> slots;
    std::vector<Request*> group;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [this] {
          return (closed_ && queue_.empty()) || (!queue_.empty() && !executing_);
        });
        if (queue_.empty()) return;  // closed, and every accepted request is answered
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
        executing_ = true;
      }
      bool released = false;
      const std::function<void()> executed = [&] {
        if (released) return;
        released = true;
        {
          std::lock_guard lock(mu_);
          executing_ = false;
        }
        work_.notify_one();
      };
      run_group_(group, executed);  // the results are written before `done` below
      executed();
      {
        std::lock_guard lock(mu_);
        pending_ -= slots.size();
      }
      for (Slot* s : slots) {
        std::lock_guard mine(s->mu);
        s->done = true;
        s->answered.notify_one();
      }
    }
  }

  const RunGroup run_group_;

  std::mutex mu_;
  std::condition_variable work_;  // a request is queued, a group's statements are done, or Close
  std::deque<Slot*> queue_;       // guarded by mu_
  std::size_t pending_ = 0;       // guarded by mu_
  bool executing_ = false;        // guarded by mu_: a group is running its statements
  bool closed_ = false;           // guarded by mu_

  std::mutex join_mu_;                // serializes Close's joins
  std::vector<std::thread> threads_;  // last: they start once everything above exists
};

}  // namespace korvane::db::detail
