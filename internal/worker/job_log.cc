#include "internal/worker/job_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "internal/events/line_events.h"

namespace korvane::worker {
namespace {

std::size_t messageSize(const events::Event& event) {
  auto it = event.data.find("message");
  if (it == event.data.end()) return 0;
  const auto* text = std::get_if<std::string>(&it->second);
  return text ? text->size() : 0;
}

// The longest RFC 3339 form of a time: 2024-03-05T14:07:09.123456789+01:00.
constexpr std::size_t kMaxTimeChars = 35;

std::string_view textOf(const events::Event& event, std::string_view key) {
  auto it = event.data.find(key);
  if (it == event.data.end()) return {};
  const auto* text = std::get_if<std::string>(&it->second);
  return text ? std::string_view(*text) : std::string_view{};
}

// The record a status event carries, or null.
const model::Repo* recordOf(const events::Event& event) {
  auto it = event.data.find("repo");
  if (it == event.data.end()) return nullptr;
  const auto* repo = std::get_if<events::RepoRef>(&it->second);
  return repo ? repo->get() : nullptr;
}

bool isStatus(const events::Event& event) {
  return event.type == events::kDeployStarted || event.type == events::kDeploySuccess ||
         event.type == events::kDeployError;
}

// Appends `text` to a line: a line feed in it (a split output line holds none, an error text
// may) is written as the two characters "\n", so that every event stays one line.
void appendInLine(std::string& out, std::string_view text) {
  for (std::size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n')) {
    out += text.substr(0, lf);
    out += "\\n";
    text.remove_prefix(lf + 1);
  }
  out += text;
}

// What follows the time in an event's line: "<stream> <message>" or "status <what>".
void appendLineBody(std::string& out, const events::Event& event) {
  if (event.type == events::kLog) {
    std::string_view stream = textOf(event, "stream");
    if (stream.empty()) stream = textOf(event, "source");
    out += stream;
    out += ' ';
    appendInLine(out, textOf(event, "message"));
  } else if (event.type == events::kDeployStarted) {
    out += "status deploying";
  } else if (event.type == events::kDeploySuccess) {
    out += "status deployed";
  } else {
    out += "status err";
    const model::Repo* repo = recordOf(event);
    if (repo != nullptr && repo->last_error) {
      out += ": ";
      appendInLine(out, *repo->last_error);
    }
  }
}

// At least the length of a log event's line: the time, two blanks, the newline and the
// payload's texts (the message and its stream or source).
std::size_t lineBound(const events::Event& event) {
  std::size_t bound = kMaxTimeChars + 3;
  for (const auto& [key, value] : event.data) {
    if (const auto* text = std::get_if<std::string>(&value)) bound += text->size();
  }
  return bound;
}

bool kept(const events::Event& event) {
  // A change of the app's variables is neither a line nor a status of its job.
  return event.type != events::kRepoCreated && event.type != events::kRepoUpdated &&
         event.type != events::kRepoDeleted && event.type != events::kEnvUpdated &&
         event.type != events::kSettingsUpdated;
}

// The few fields of a status event's record that a reader needs, copied out of it.
std::shared_ptr<const JobStatus> statusOf(const events::Event& event) {
  auto status = std::make_shared<JobStatus>();
  status->type = event.type;
  status->at = event.timestamp;
  if (auto it = event.data.find("repo"); it != event.data.end()) {
    if (const auto* repo = std::get_if<events::RepoRef>(&it->second); repo && *repo) {
      status->status = (*repo)->status;
      status->last_error = (*repo)->last_error;
      status->image_tag = (*repo)->image_tag;
    }
  }
  return status;
}

}  // namespace

void AppendLogLine(std::string& out, const events::Event& event) {
  if (event.type != events::kLog && !isStatus(event)) return;
  out += model::FormatRFC3339(event.timestamp);
  out += ' ';
  appendLineBody(out, event);
  out += '\n';
}

void JobLog::Record(const events::EventPtr& event) { Record(std::span(&event, 1)); }

void JobLog::Record(std::span<const events::EventPtr> events) {
  std::vector<events::EventPtr> evicted;  // released after the lock
  bool status_seen = false;
  bool grown = false;
  {
    std::lock_guard lock(mu_);
    constexpr std::size_t kAhead = 6;  // events fetched before they are looked at
    for (std::size_t i = 0; i < std::min(kAhead, events.size()); ++i) {
      events::PrefetchEvent(events[i].get());
    }
    PerRepo* last = nullptr;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const events::EventPtr& event = events[i];
      if (i + kAhead < events.size()) events::PrefetchEvent(events[i + kAhead].get());
      if (!kept(*event)) continue;
      grown = recordLocked(event, evicted, last) || grown;
      status_seen = status_seen || event->type != events::kLog;
    }
  }
  if (status_seen) recorded_.notify_all();
  if (grown) grown_.notify_all();
}

bool JobLog::recordLocked(const events::EventPtr& event, std::vector<events::EventPtr>& evicted,
                          PerRepo*& last) {
  if (last == nullptr || *last->recency != event->repo_id) {
    auto [it, added] = repos_.try_emplace(event->repo_id);
    last = &it->second;
    if (added) {
      recency_.push_front(event->repo_id);
      last->recency = recency_.begin();
      if (repos_.size() > kMaxRepos) {
        repos_.erase(recency_.back());  // the least recent: never the one just added
        recency_.pop_back();
      }
    } else {
      recency_.splice(recency_.begin(), recency_, last->recency);
    }
  }
  PerRepo& repo = *last;
  const bool grown = recordJobLocked(repo, event, evicted);
  if (event->type != events::kLog) {
    repo.last_status = statusOf(*event);
    repo.last_status_id = event->id;
    return grown;
  }
  repo.bytes += messageSize(*event);
  repo.lines.push_back(event);
  while (repo.lines.size() > kMaxLines || (repo.bytes > kMaxBytes && repo.lines.size() > 1)) {
    repo.bytes -= messageSize(*repo.lines.front());
    evicted.push_back(std::move(repo.lines.front()));
    repo.lines.pop_front();
  }
  return grown;
}

bool JobLog::recordJobLocked(PerRepo& repo, const events::EventPtr& event,
                             std::vector<events::EventPtr>& evicted) {
  if (event->type == events::kDeployStarted) {
    if (repo.job) {
      for (auto& [line, bound] : repo.job->lines) evicted.push_back(std::move(line));
    }
    repo.job.emplace();
    repo.job->started_id = event->id;
    repo.job->started_at = event->timestamp;
  } else if (!repo.job || repo.job->end) {
    return false;  // outside a job
  }
  JobLines& job = *repo.job;
  if (event->type == events::kLog) {
    const std::size_t bound = lineBound(*event);
    job.bytes += bound;
    job.recorded += bound;
    job.lines.emplace_back(event, bound);
  } else {
    StatusLine line{.at = event->timestamp, .text = {}};
    appendLineBody(line.text, *event);
    job.bytes += kMaxTimeChars + 2 + line.text.size();
    job.recorded += kMaxTimeChars + 2 + line.text.size();
    (event->type == events::kDeployStarted ? job.start : job.end) = std::move(line);
  }
  const bool grown = job.wake_at != 0 && job.recorded >= job.wake_at;
  if (grown) job.wake_at = 0;
  while (job.count() > kMaxLines || (job.bytes > kMaxBytes && job.count() > 1)) {
    if (job.start) {
      job.bytes -= kMaxTimeChars + 2 + job.start->text.size();
      job.start.reset();
    } else {
      job.bytes -= job.lines.front().second;
      evicted.push_back(std::move(job.lines.front().first));
      job.lines.pop_front();
    }
    ++job.left_out;
  }
  return grown;
}

std::optional<JobText> JobLog::Job(std::int64_t repo_id, const events::Event* started) const {
  std::vector<events::EventPtr> lines;
  std::optional<StatusLine> start, end;
  JobText out;
  std::size_t left_out = 0;
  {
    std::lock_guard lock(mu_);
    auto it = repos_.find(repo_id);
    if (it == repos_.end() || !it->second.job) return std::nullopt;
    const JobLines& job = *it->second.job;
    if (started != nullptr && job.started_id != started->id) return std::nullopt;
    out.started_at = job.started_at;
    out.running = !job.end;
    out.recorded = job.recorded;
    left_out = job.left_out;
    start = job.start;
    end = job.end;
    lines.reserve(job.lines.size());
    for (const auto& [line, bound] : job.lines) lines.push_back(line);
  }
  // Formatted outside the lock: the drainer never waits for a reader.
  auto appendStatus = [&out](const std::optional<StatusLine>& status) {
    if (!status) return;
    out.text += model::FormatRFC3339(status->at);
    out.text += ' ';
    out.text += status->text;
    out.text += '\n';
  };
  if (left_out > 0) out.text = fmt::format("{} earlier lines left out\n", left_out);
  appendStatus(start);
  for (const events::EventPtr& line : lines) AppendLogLine(out.text, *line);
  appendStatus(end);
  return out;
}

bool JobLog::WaitRecorded(const events::EventPtr& event, std::chrono::milliseconds max_wait) const {
  auto recorded = [&] {
    auto it = repos_.find(event->repo_id);
    return it != repos_.end() && it->second.last_status_id == event->id;
  };
  std::unique_lock lock(mu_);
  recorded_.wait_for(lock, max_wait, [&] { return closed_ || recorded(); });
  return recorded();
}

bool JobLog::WaitJobGrowth(std::int64_t repo_id, model::Time since, std::uint64_t bytes,
                           std::chrono::steady_clock::time_point until,
                           std::stop_token stop) const {
  auto reached = [&] {
    auto it = repos_.find(repo_id);
    if (it == repos_.end() || !it->second.job) return false;
    const JobLines& job = *it->second.job;
    if (job.started_at.UnixNanos() < since.UnixNanos()) return false;  // an earlier job's
    if (job.recorded >= bytes || job.end) return true;
    job.wake_at = bytes;  // the recorder wakes this waiter once the job gets there
    return false;
  };
  std::unique_lock lock(mu_);
  grown_.wait_until(lock, stop, until, [&] { return closed_ || reached(); });
  return !closed_;
}

void JobLog::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  recorded_.notify_all();
  grown_.notify_all();
}

std::vector<events::EventPtr> JobLog::Lines(std::int64_t repo_id) const {
  std::lock_guard lock(mu_);
  auto it = repos_.find(repo_id);
  if (it == repos_.end()) return {};
  return {it->second.lines.begin(), it->second.lines.end()};
}

std::shared_ptr<const JobStatus> JobLog::LastStatus(std::int64_t repo_id) const {
  std::lock_guard lock(mu_);
  auto it = repos_.find(repo_id);
  return it == repos_.end() ? nullptr : it->second.last_status;
}

SinkDrainer::SinkDrainer(events::SubscriptionPtr sink, JobLog& log, BatchConsumer consumer,
                         std::shared_ptr<events::LaneHub> lanes) {
  if (lanes) lanes->Attach(*sink);  // before any producer looks for it
  thread_ = std::jthread(
      [sink = std::move(sink), &log, consumer = std::move(consumer), lanes = std::move(lanes)] {
        const std::size_t batch_size = lanes ? 256 : 64;
        std::vector<events::EventPtr> batch;
        batch.reserve(batch_size);
        auto next = [&] {
          return lanes ? lanes->Take(*sink, batch, batch_size) : sink->PopMany(batch, batch_size);
        };
        while (next() > 0) {
          log.Record(batch);
          if (consumer) consumer(batch);
          batch.clear();
        }
        if (lanes) lanes->Detach();
        log.Close();
      });
}

void SinkDrainer::Wait() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace korvane::worker
