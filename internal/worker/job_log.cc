#include "internal/worker/job_log.h"

#include <string>
#include <variant>

namespace korvane::worker {
namespace {

std::size_t messageSize(const events::Event& event) {
  auto it = event.data.find("message");
  if (it == event.data.end()) return 0;
  const auto* text = std::get_if<std::string>(&it->second);
  return text ? text->size() : 0;
}

bool kept(const events::Event& event) {
  return event.type != events::kRepoCreated && event.type != events::kRepoUpdated &&
         event.type != events::kRepoDeleted;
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

void JobLog::Record(const events::EventPtr& event) { Record(std::span(&event, 1)); }

void JobLog::Record(std::span<const events::EventPtr> events) {
  std::vector<events::EventPtr> evicted;  // released after the lock
  std::lock_guard lock(mu_);
  for (const events::EventPtr& event : events) {
    if (kept(*event)) recordLocked(event, evicted);
  }
}

void JobLog::recordLocked(const events::EventPtr& event, std::vector<events::EventPtr>& evicted) {
  auto [it, added] = repos_.try_emplace(event->repo_id);
  PerRepo& repo = it->second;
  if (added) {
    recency_.push_front(event->repo_id);
    repo.recency = recency_.begin();
    if (repos_.size() > kMaxRepos) {
      repos_.erase(recency_.back());
      recency_.pop_back();
    }
  } else {
    recency_.splice(recency_.begin(), recency_, repo.recency);
  }
  if (event->type != events::kLog) {
    repo.last_status = statusOf(*event);
    return;
  }
  repo.bytes += messageSize(*event);
  repo.lines.push_back(event);
  while (repo.lines.size() > kMaxLines || (repo.bytes > kMaxBytes && repo.lines.size() > 1)) {
    repo.bytes -= messageSize(*repo.lines.front());
    evicted.push_back(std::move(repo.lines.front()));
    repo.lines.pop_front();
  }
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

SinkDrainer::SinkDrainer(events::SubscriptionPtr sink, JobLog& log)
    : thread_([sink = std::move(sink), &log] {
        constexpr std::size_t kBatch = 64;
        std::vector<events::EventPtr> batch;
        batch.reserve(kBatch);
        while (sink->PopMany(batch, kBatch) > 0) {
          log.Record(batch);
          batch.clear();
        }
      }) {}

void SinkDrainer::Wait() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace korvane::worker
