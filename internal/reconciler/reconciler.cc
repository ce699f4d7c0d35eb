#include "internal/reconciler/reconciler.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "internal/base/deadline.h"
#include "internal/db/store.h"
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
      now_(std::move(now)),
      claim_store_(database.Claims()) {}

Reconciler::~Reconciler() {
  if (claims_) jobs_.SetDoneHook(nullptr);
}

void Reconciler::Run(std::stop_token stop) {
  logging::Line("Reconciler started");
  for (;;) {
    bool poked = false;
    {
      std::unique_lock lock(wake_mu_);
      wake_.wait_until(lock, stop, next_tick_, [this] { return poked_; });
      poked = std::exchange(poked_, false);
    }
    if (stop.stop_requested()) break;
    if (model::Status s = reconcile(); !s) {
      logging::Logf("Reconciliation error: {}", s.error().message);
    }
    // A poke before the tick leaves the ticks as they were.
    const auto now = std::chrono::steady_clock::now();
    if (poked && now < next_tick_) continue;
    // Ticks that fell due during a long pass count as one, which runs at once.
    next_tick_ = later(next_tick_, interval_);
    if (next_tick_ < now) {
      const auto missed = (now - next_tick_) / interval_;
      next_tick_ = later(next_tick_, missed * interval_);
    }
  }
  logging::Line("Reconciler shutting down");
}

void Reconciler::Poke() {
  {
    std::lock_guard lock(wake_mu_);
    poked_ = true;
  }
  wake_.notify_all();
}

void Reconciler::PokeOnChanges(events::Subscription& changes, std::stop_token stop) {
  while (std::optional<events::EventPtr> event = changes.Pop(stop)) {
    if ((*event)->type != events::kLog) Poke();
  }
}

model::Status Reconciler::reconcile() {
  if (claims_) {
    std::lock_guard lock(pass_mu_);
    return reconcileClaims();
  }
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
    if (lifecycle_) {
      // Only while the record is still in "err": a stop or delete that came after the list
      // was read stays, and the old failure is not retried.
      model::Result<bool> reset = database_.Lifecycle().UpdateRepoIfStatus(repo, model::kStatusErr);
      if (!reset) {
        logging::Logf("Failed to reset repo {} for retry: {}", repo.id, reset.error().message);
        continue;
      }
      if (!*reset) continue;
    } else if (model::Status s = repo_store_.Update(repo); !s) {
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
  model::Result<std::vector<std::int64_t>> due = database_.Lifecycle().Pending(now_());
  if (!due) return std::unexpected(due.error());
  for (const std::int64_t id : *due) {
    switch (jobs_.TryPush(id)) {
      case JobQueue::PushResult::kAccepted:
        logging::Logf("Enqueued lifecycle job for repo {}", id);
        break;
      case JobQueue::PushResult::kFull:
        logging::Logf("Job queue full, skipping lifecycle job for repo {}", id);
        break;
      case JobQueue::PushResult::kPending:
        cancelIfStoppedOrDeleted(id);
        break;
      case JobQueue::PushResult::kClosed:
        break;
    }
  }
  return {};
}

void Reconciler::EnablePostgresClaims(ClaimSettings settings) {
  claims_ = true;
  claim_settings_ = std::move(settings);
  jobs_.SetDoneHook([this](std::int64_t id) { jobEnded(id); });
}

model::Status Reconciler::reconcileClaims() {
  if (model::Status s = retryClaimed(); !s) return s;
  if (lifecycle_) {
    if (model::Status s = lifecycleClaimed(); !s) return s;
  }
  const std::size_t busy = jobs_.PendingCount();
  if (busy >= claim_settings_.workers) return {};
  const std::vector<std::int64_t> exclude(held_.begin(), held_.end());
  const auto sent = std::chrono::steady_clock::now();
  model::Result<std::vector<db::ClaimedRecord>> claimed = claim_store_->Claim(
      claim_settings_.instance, static_cast<std::int64_t>(claim_settings_.workers - busy),
      claim_settings_.lease, exclude);
  if (!claimed) return std::unexpected(claimed.error());
  for (const db::ClaimedRecord& record : *claimed) queueClaimed(record, "deployment", sent);
  return {};
}

model::Status Reconciler::retryClaimed() {
  model::Result<std::vector<db::FailedRecord>> failed = claim_store_->Failed();
  if (!failed) return std::unexpected(failed.error());
  const model::Time now = now_();
  for (const db::FailedRecord& record : *failed) {
    if (ageOf(now, model::ParseStoredTime(record.updated_at)) <= kRetryDelay) continue;
    model::Result<bool> won = claim_store_->ResetForRetry(record.id, record.updated_at, now);
    if (!won) {
      logging::Logf("Failed to reset repo {} for retry: {}", record.id, won.error().message);
    } else if (*won) {
      logging::Logf("Reset repo {} for retry", record.id);
    }
  }
  return {};
}

model::Status Reconciler::lifecycleClaimed() {
  model::Result<std::vector<std::int64_t>> due = database_.Lifecycle().Pending(now_());
  if (!due) return std::unexpected(due.error());
  std::vector<std::int64_t> free;
  for (const std::int64_t id : *due) {
    if (held_.contains(id)) {
      cancelIfStoppedOrDeleted(id);
    } else {
      free.push_back(id);
    }
  }
  const auto sent = std::chrono::steady_clock::now();
  model::Result<std::vector<db::ClaimedRecord>> claimed =
      claim_store_->ClaimIds(claim_settings_.instance, free, claim_settings_.lease);
  if (!claimed) return std::unexpected(claimed.error());
  for (const db::ClaimedRecord& record : *claimed) queueClaimed(record, "lifecycle", sent);
  return {};
}

void Reconciler::queueClaimed(const db::ClaimedRecord& record, std::string_view what,
                              std::chrono::steady_clock::time_point sent) {
  switch (jobs_.TryPush(record.id)) {
    case JobQueue::PushResult::kAccepted:
      held_.insert(record.id);
      {
        std::lock_guard lease_lock(lease_mu_);
        lease_set_[record.id] = sent;
      }
      logging::Logf("Enqueued {} job for repo {}", what, record.id);
      return;
    case JobQueue::PushResult::kFull:
      logging::Logf("Job queue full, skipping repo {}", record.id);
      break;
    case JobQueue::PushResult::kPending:
    case JobQueue::PushResult::kClosed:
      break;
  }
  // Another instance may take it at once.
  if (model::Status s = claim_store_->Release(record.id, claim_settings_.instance); !s) {
    logging::Logf("Failed to release repo {}: {}", record.id, s.error().message);
  }
}

void Reconciler::jobEnded(std::int64_t id) {
  {
    std::lock_guard lock(pass_mu_);
    if (held_.erase(id) == 0) return;
    {
      std::lock_guard lease_lock(lease_mu_);
      lease_set_.erase(id);
    }
    // A claim that cannot be given back runs out with its lease: nothing renews it now.
    if (model::Status s = claim_store_->Release(id, claim_settings_.instance); !s) {
      logging::Logf("Failed to release repo {}: {}", id, s.error().message);
    }
  }
  Poke();
}

void Reconciler::cancelIfStoppedOrDeleted(std::int64_t id) {
  // A job of the repository runs or waits: a deployment one gives way to a stop or delete (a
  // restart waits for it to end).
  if (cancels_ == nullptr) return;
  model::Result<model::Repo> repo = repo_store_.Get(id);
  if (!repo || (repo->status != model::kStatusStopped && repo->status != model::kStatusDeleted)) {
    return;
  }
  if (cancels_->Cancel(id)) {
    logging::Logf("Cancelled the running job of repo {}: status is {}", id, repo->status);
  }
}

model::Status Reconciler::RenewClaims() {
  std::lock_guard lock(pass_mu_);
  if (held_.empty()) return {};
  std::vector<std::int64_t> ids(held_.begin(), held_.end());
  const auto sent = std::chrono::steady_clock::now();
  model::Result<std::vector<std::int64_t>> renewed =
      claim_store_->Renew(claim_settings_.instance, ids, claim_settings_.lease);
  if (!renewed) {
    (void)CancelExpiredClaims();
    return std::unexpected(renewed.error());
  }
  {
    std::lock_guard lease_lock(lease_mu_);
    // A job already cancelled for its lease stays uncounted: it is on its way out.
    for (const std::int64_t id : *renewed) {
      if (auto it = lease_set_.find(id); it != lease_set_.end()) it->second = sent;
    }
  }
  if (renewed->size() == ids.size()) return {};
  std::sort(renewed->begin(), renewed->end());
  for (const std::int64_t id : ids) {
    if (!std::binary_search(renewed->begin(), renewed->end(), id)) {
      logging::Logf("Lost the claim of repo {}: its lease ran out", id);
      if (claim_settings_.cancels != nullptr && claim_settings_.cancels->Cancel(id)) {
        logging::Logf("Cancelled the running job of repo {}: another instance holds it", id);
      }
    }
  }
  return {};
}

void Reconciler::ReleaseClaims() {
  std::lock_guard lock(pass_mu_);
  for (const std::int64_t id : held_) {
    if (model::Status s = claim_store_->Release(id, claim_settings_.instance); !s) {
      logging::Logf("Failed to release repo {}: {}", id, s.error().message);
    }
  }
  held_.clear();
  std::lock_guard lease_lock(lease_mu_);
  lease_set_.clear();
}

std::optional<std::chrono::steady_clock::time_point> Reconciler::CancelExpiredClaims() {
  std::vector<std::int64_t> expired;
  std::optional<std::chrono::steady_clock::time_point> next;
  {
    std::lock_guard lease_lock(lease_mu_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = lease_set_.begin(); it != lease_set_.end();) {
      const auto end = it->second + claim_settings_.lease;
      if (end <= now) {
        expired.push_back(it->first);
        it = lease_set_.erase(it);
        continue;
      }
      if (!next || end < *next) next = end;
      ++it;
    }
  }
  for (const std::int64_t id : expired) {
    if (claim_settings_.cancels != nullptr && claim_settings_.cancels->Cancel(id)) {
      logging::Logf("Cancelled the running job of repo {}: its lease ran out unrenewed", id);
    }
  }
  return next;
}

std::vector<std::int64_t> Reconciler::HeldClaims() const {
  std::lock_guard lock(pass_mu_);
  std::vector<std::int64_t> ids(held_.begin(), held_.end());
  std::sort(ids.begin(), ids.end());
  return ids;
}

model::Status RecoverInterrupted(db::Database& database) {
  const db::RepoStore& store = db::NewRepoStore(database);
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
  model::Result<std::int64_t> changed = database.Deployments().RecoverInterrupted();
  if (!changed) return std::unexpected(changed.error());
  if (*changed > 0) logging::Logf("Recovered {} interrupted deployments", *changed);
  return {};
}

}  // namespace korvane::reconciler
