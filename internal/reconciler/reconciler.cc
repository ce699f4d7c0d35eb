#include "internal/reconciler/reconciler.h"

#include <condition_variable>
#include <mutex>

#include "internal/base/deadline.h"
#include "internal/db/deployment_store.h"
#include "internal/db/lifecycle_store.h"
#include "internal/logging/log.h"

namespace korvane::reconciler {
namespace {

using worker::JobQueue;

// Age of a record, saturating rather than overflowing for absurd stored times.
std::chrono::nanoseconds ageOf(const model::Time& now, const model::Time& then) {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now.UnixNanos(), then.UnixNanos(), &age)) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(age);
}

// `from` plus `interval`, held at the clock's last moment instead of wrapping around.
std::chrono::steady_clock::time_point later(std::chrono::steady_clock::time_point from,
                                            std::chrono::nanoseconds interval) {
  return base::Later(from, interval).value_or(std::chrono::steady_clock::time_point::max());
}

}  // namespace

Reconciler::Reconciler(db::Database& database, JobQueue& jobs, std::chrono::nanoseconds interval,
                       Clock now)
    : database_(database),
      repo_store_(db::NewRepoStore(database)),
      jobs_(jobs),
      interval_(interval),
      next_tick_(later(std::chrono::steady_clock::now(), interval)),
      now_(std::move(now)) {}

void Reconciler::Run(std::stop_token stop) {
  logging::Line("Reconciler started");
  std::mutex mu;
  std::condition_variable_any wake;
  for (;;) {
    {
      std::unique_lock lock(mu);
      wake.wait_until(lock, stop, next_tick_, [] { return false; });
    }
    if (stop.stop_requested()) break;
    if (model::Status s = reconcile(); !s) {
      logging::Logf("Reconciliation error: {}", s.error().message);
    }
    // Ticks that fell due during a long pass count as one, which runs at once.
    const auto now = std::chrono::steady_clock::now();
    next_tick_ = later(next_tick_, interval_);
    if (next_tick_ < now) {
      const auto missed = (now - next_tick_) / interval_;
      next_tick_ = later(next_tick_, missed * interval_);
    }
  }
  logging::Line("Reconciler shutting down");
}

model::Status Reconciler::reconcile() {
  model::Result<std::vector<model::Repo>> waiting =
      repo_store_.ListByStatus(model::kStatusNeedToDeploy);
  if (!waiting) return std::unexpected(waiting.error());
  for (const model::Repo& repo : *waiting) {
    switch (jobs_.TryPush(repo.id)) {
      case JobQueue::PushResult::kAccepted:
        logging::Logf("Enqueued deployment job for repo {}", repo.id);
        break;
      case JobQueue::PushResult::kFull:
        logging::Logf("Job queue full, skipping repo {}", repo.id);
        break;
      case JobQueue::PushResult::kPending:  // already queued or being deployed
      case JobQueue::PushResult::kClosed:
        break;
    }
  }

  model::Result<std::vector<model::Repo>> failed = repo_store_.ListByStatus(model::kStatusErr);
  if (!failed) return std::unexpected(failed.error());
  for (model::Repo& repo : *failed) {
    if (ageOf(now_(), repo.updated_at) <= kRetryDelay) continue;
    repo.status = model::kStatusNeedToDeploy;
    repo.last_error.reset();
    if (model::Status s = repo_store_.Update(repo); !s) {
      logging::Logf("Failed to reset repo {} for retry: {}", repo.id, s.error().message);
      continue;
    }
    switch (jobs_.TryPush(repo.id)) {
      case JobQueue::PushResult::kAccepted:
        logging::Logf("Enqueued retry job for repo {}", repo.id);
        break;
      case JobQueue::PushResult::kFull:
        logging::Logf("Job queue full, skipping retry for repo {}", repo.id);
        break;
      case JobQueue::PushResult::kPending:
      case JobQueue::PushResult::kClosed:
        break;
    }
  }
  if (lifecycle_) return reconcileLifecycle();
  return {};
}

model::Status Reconciler::reconcileLifecycle() {
  model::Result<std::vector<std::int64_t>> due = db::LifecycleStore(database_).Pending(now_());
  if (!due) return std::unexpected(due.error());
  for (const std::int64_t id : *due) {
    switch (jobs_.TryPush(id)) {
      case JobQueue::PushResult::kAccepted:
        logging::Logf("Enqueued lifecycle job for repo {}", id);
        break;
      case JobQueue::PushResult::kFull:
        logging::Logf("Job queue full, skipping lifecycle job for repo {}", id);
        break;
      case JobQueue::PushResult::kPending: {
        // A job of the repository runs or waits: a deployment one gives way to a stop or
        // delete (a restart waits for it to end).
        if (cancels_ == nullptr) break;
        model::Result<model::Repo> repo = repo_store_.Get(id);
        if (!repo ||
            (repo->status != model::kStatusStopped && repo->status != model::kStatusDeleted)) {
          break;
        }
        if (cancels_->Cancel(id)) {
          logging::Logf("Cancelled the running job of repo {}: status is {}", id, repo->status);
        }
        break;
      }
      case JobQueue::PushResult::kClosed:
        break;
    }
  }
  return {};
}

model::Status RecoverInterrupted(db::Database& database) {
  const db::RepoStore store = db::NewRepoStore(database);
  model::Result<std::vector<model::Repo>> stuck = store.ListByStatus(model::kStatusDeploying);
  if (!stuck) return std::unexpected(stuck.error());
  for (model::Repo& repo : *stuck) {
    repo.status = model::kStatusNeedToDeploy;
    if (model::Status s = store.Update(repo); !s) return s;
    logging::Logf("Recovered interrupted deployment of repo {}", repo.id);
  }
  return {};
}

model::Status RecoverInterruptedDeployments(db::Database& database) {
  model::Result<std::int64_t> changed = db::DeploymentStore(database).RecoverInterrupted();
  if (!changed) return std::unexpected(changed.error());
  if (*changed > 0) logging::Logf("Recovered {} interrupted deployments", *changed);
  return {};
}

}  // namespace korvane::reconciler
