#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_set>
#include <utility>

#include "internal/metrics/hooks.h"

namespace korvane::worker {

inline constexpr std::size_t kJobQueueCapacity = 100;

// The job queue: a bounded FIFO of repository IDs from the reconciler to the workers. An ID
// is refused while it is already waiting or being deployed, so one repository never has two
// jobs at once; a worker hands it back with Done when its job ends. Thread-safe.
class JobQueue {
 public:
  enum class PushResult { kAccepted, kFull, kPending, kClosed };

  explicit JobQueue(std::size_t capacity = kJobQueueCapacity) : capacity_(capacity) {
    metrics::OnQueueCapacity(static_cast<std::int64_t>(capacity_));
  }
  ~JobQueue() {
    metrics::OnQueueCapacity(-static_cast<std::int64_t>(capacity_));
    metrics::OnQueueLength(-static_cast<std::int64_t>(items_.size()));
  }
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Never waits.
  PushResult TryPush(std::int64_t id) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return PushResult::kClosed;
      if (pending_.contains(id)) return PushResult::kPending;
      if (items_.size() >= capacity_) return PushResult::kFull;
      items_.push_back(id);
      pending_.insert(id);
      metrics::OnQueueLength(1);
    }
    ready_.notify_one();
    return PushResult::kAccepted;
  }

  // Waits for an ID; empty on stop, or once closed and drained. The ID stays pending until
  // Done.
  std::optional<std::int64_t> Pop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, stop, [&] { return closed_ || !items_.empty(); });
    if (stop.stop_requested() || items_.empty()) return std::nullopt;
    const std::int64_t id = items_.front();
    items_.pop_front();
    metrics::OnQueueLength(-1);
    return id;
  }

  // The job for `id` has ended; the ID may be queued again. Then calls the done hook, if
  // any, on the calling thread.
  void Done(std::int64_t id) {
    std::function<void(std::int64_t)> hook;
    {
      std::lock_guard lock(mu_);
      pending_.erase(id);
      hook = done_hook_;
    }
    if (hook) hook(id);
  }

  // Called by Done after each job's end, once its ID is no longer pending (empty: none).
  // May be set while workers run.
  void SetDoneHook(std::function<void(std::int64_t)> hook) {
    std::lock_guard lock(mu_);
    done_hook_ = std::move(hook);
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  [[nodiscard]] std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // IDs queued or in a job.
  [[nodiscard]] std::size_t PendingCount() const {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<std::int64_t> items_;            // guarded by mu_
  std::unordered_set<std::int64_t> pending_;  // queued or in a job; guarded by mu_
  bool closed_ = false;                       // guarded by mu_

  std::function<void(std::int64_t)> done_hook_;  // guarded by mu_
};

}  // namespace korvane::worker
