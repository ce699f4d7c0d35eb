#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/events/bus.h"

namespace korvane::worker {

// What the pipeline put into the worker event sink, kept in memory per repository: the
// latest "log" lines (at most kMaxLines and kMaxBytes of messages each) and the latest
// deployment status event, for at most kMaxRepos repositories (the least recently active
// are forgotten first). Events the HTTP handlers publish are not kept: the database holds
// them. Thread-safe.
class JobLog {
 public:
  static constexpr std::size_t kMaxLines = 1000;
  static constexpr std::size_t kMaxBytes = 256 * 1024;
  static constexpr std::size_t kMaxRepos = 1024;

  void Record(const events::EventPtr& event);
  // Records `events` in order, under one lock.
  void Record(std::span<const events::EventPtr> events);
  [[nodiscard]] std::vector<events::EventPtr> Lines(std::int64_t repo_id) const;
  [[nodiscard]] events::EventPtr LastStatus(std::int64_t repo_id) const;

 private:
  // With mu_ held; lines pushed out of the log go to `evicted`, to be released unlocked.
  void recordLocked(const events::EventPtr& event, std::vector<events::EventPtr>& evicted);

  struct PerRepo {
    std::deque<events::EventPtr> lines;
    std::size_t bytes = 0;
    events::EventPtr last_status;
    std::list<std::int64_t>::iterator recency;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::int64_t, PerRepo> repos_;  // guarded by mu_
  std::list<std::int64_t> recency_;                  // most recent first; guarded by mu_
};

// Drains `sink` into `log` on its own thread until the sink is closed and empty, so that
// senders into the sink always find room promptly.
class SinkDrainer {
 public:
  SinkDrainer(events::SubscriptionPtr sink, JobLog& log);
  // Joins the thread; returns once the sink has been closed and drained.
  void Wait();

 private:
  std::jthread thread_;
};

}  // namespace korvane::worker
