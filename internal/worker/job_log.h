#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/events/bus.h"
#include "internal/events/lanes.h"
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

// Appends the text line of a pipeline event, "<RFC 3339 time> <stream> <message>\n": the
// stream is the event's "stream" ("stdout", "stderr") or "source" ("kubectl"); a status event
// gives "<time> status deploying", "<time> status deployed" or "<time> status err: <error>".
// The message bytes are kept as they are, but for a line feed (none is left in a split output
// line; an error text may hold one), written as "\n" so that each event is one line. Events
// of other types add nothing.
void AppendLogLine(std::string& out, const events::Event& event);

// The lines of one job, from its "deploy_started" on.
struct JobText {
  model::Time started_at{};    // the "deploy_started" event's time
  bool running = true;         // no "deploy_success" or "deploy_error" seen yet
  std::string text{};          // AppendLogLine of each kept event, after the note of left-out lines
  std::uint64_t recorded = 0;  // bytes of lines recorded for the job so far (left-out ones too)
};

// The parts of a JobLog entry, outside the class so that they are complete types where the
// class's members use them.
namespace job_log_parts {

// A status event's line, taken out of it (the event's record copy is not kept).
struct StatusLine {
  model::Time at;
  std::string text;  // "status deployed" ...
};
// A job's lines: its start line, its log lines, its end line once it has ended. The oldest
// leave first when a bound is passed (the start line before any log line).
struct JobLines {
  events::EventID started_id;  // of the "deploy_started" it began with
  std::optional<StatusLine> start;
  std::deque<std::pair<events::EventPtr, std::size_t>> lines;  // with each line's bound
  std::optional<StatusLine> end;
  std::size_t bytes = 0;              // an upper bound of the kept text
  std::size_t left_out = 0;           // earlier lines no longer kept
  std::uint64_t recorded = 0;         // the bounds of every line recorded, left-out ones too
  mutable std::uint64_t wake_at = 0;  // a waiter's mark of `recorded` (0: none)
  model::Time started_at;
  [[nodiscard]] std::size_t count() const { return (start ? 1 : 0) + lines.size() + (end ? 1 : 0); }
};

}  // namespace job_log_parts

// What the pipeline put into the worker event sink, kept in memory per repository: the
// latest "log" lines (at most kMaxLines and kMaxBytes of messages each), the latest
// deployment status and the lines of the latest job (log and status events from its
// "deploy_started" on: the last kMaxLines of them and at most kMaxBytes of text, after one
// note of how many earlier ones were left out), for at most kMaxRepos repositories (the least
// recently active are forgotten first). Events the HTTP handlers publish are not kept: the
// database holds them. Thread-safe.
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

  // The latest job of the repository; with `started`, only when that job began with that
  // event (the same id). Empty when there is none (or another).
  [[nodiscard]] std::optional<JobText> Job(std::int64_t repo_id,
                                           const events::Event* started = nullptr) const;
  // Waits until `event` (a status event) has been recorded or Close was called, at most
  // `max_wait`; true when it was recorded. The sink is one FIFO, so every event the caller
  // pushed before it has been recorded too.
  [[nodiscard]] bool WaitRecorded(const events::EventPtr& event,
                                  std::chrono::milliseconds max_wait) const;
  // Waits until the repository's latest job, when it began at `since` or later, has recorded
  // `bytes` (JobText::recorded) or more or has ended, `until` passes or `stop` is asked;
  // false once Close was called.
  [[nodiscard]] bool WaitJobGrowth(std::int64_t repo_id, model::Time since, std::uint64_t bytes,
                                   std::chrono::steady_clock::time_point until,
                                   std::stop_token stop) const;
  // No more events will come (the sink is drained): waiters return.
  void Close();

 private:
  using StatusLine = job_log_parts::StatusLine;
  using JobLines = job_log_parts::JobLines;
  struct PerRepo {
    std::deque<events::EventPtr> lines;
    std::size_t bytes = 0;
    std::shared_ptr<const JobStatus> last_status;
    events::EventID last_status_id;  // of the event last_status was taken from
    std::optional<JobLines> job;
    std::list<std::int64_t>::iterator recency;
  };
  // With mu_ held; lines pushed out of the log go to `evicted`, to be released unlocked.
  // `last` is the entry of the batch's previous event (null at first): a run of one
  // repository's events finds its entry and recency once.
  bool recordLocked(const events::EventPtr& event, std::vector<events::EventPtr>& evicted,
                    PerRepo*& last);
  // True when the job reached the mark a WaitJobGrowth waiter set.
  static bool recordJobLocked(PerRepo& repo, const events::EventPtr& event,
                              std::vector<events::EventPtr>& evicted);

  mutable std::mutex mu_;
  mutable std::condition_variable recorded_;         // a status event was recorded, or Close
  mutable std::condition_variable_any grown_;        // a job reached its wake_at, or Close
  std::unordered_map<std::int64_t, PerRepo> repos_;  // guarded by mu_
  std::list<std::int64_t> recency_;                  // most recent first; guarded by mu_
  bool closed_ = false;                              // guarded by mu_
};

// Called with every batch the drainer takes from the sink, after JobLog has recorded it.
using BatchConsumer = std::function<void(std::span<const events::EventPtr>)>;

// Drains `sink` into `log` (and then `consumer`, when set) on its own thread until the sink
// is closed and empty, so that senders into the sink always find room promptly; then closes
// `log`. With `lanes` (the sink made with its Waker), the hub is attached to the sink and the
// drainer takes the lanes' events too, each producer's in its order; it sleeps while nothing
// comes.
class SinkDrainer {
 public:
  SinkDrainer(events::SubscriptionPtr sink, JobLog& log, BatchConsumer consumer = {},
              std::shared_ptr<events::LaneHub> lanes = nullptr);
  // Joins the thread; returns once the sink has been closed and drained.
  void Wait();

 private:
  std::jthread thread_;
};

}  // namespace korvane::worker
