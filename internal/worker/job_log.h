#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/events/bus.h"
#include "internal/model/time.h"

namespace korvane::worker {

// The latest deployment status of a repository as a reader needs it: taken out of the
// status event, which is not kept (its record copy holds the user id and URL, of any size).
struct JobStatus {
  std::string type{};                       // "deploy_started", "deploy_success", "deploy_error"
  std::string status{};                     // the record's status when the event was made
  std::optional<std::string> last_error{};  // the record's last error then
  std::optional<std::string> image_tag{};   // the record's image name then
  model::Time at{};                         // when the event was made
};

// What the pipeline put into the worker event sink, kept in memory per repository: the
// latest "log" lines (at most kMaxLines and kMaxBytes of messages each) and the latest
// deployment status, for at most kMaxRepos repositories (the least recently active are
// forgotten first). Events the HTTP handlers publish are not kept: the database holds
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
  // Null when no status event of the repository is kept.
  [[nodiscard]] std::shared_ptr<const JobStatus> LastStatus(std::int64_t repo_id) const;

 private:
  // With mu_ held; lines pushed out of the log go to `evicted`, to be released unlocked.
  void recordLocked(const events::EventPtr& event, std::vector<events::EventPtr>& evicted);

  struct PerRepo {
    std::deque<events::EventPtr> lines;
    std::size_t bytes = 0;
    std::shared_ptr<const JobStatus> last_status;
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
