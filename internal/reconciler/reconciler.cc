/*
 * Drives a database-backed work loop: each pass reads stored statuses and turns them into job IDs
 * on the queue, where workers pick them up. Run sleeps until a tick or a poke and then calls
 * reconcile, which runs the list of parts that compose built from the enabled modes. The Enable
 * calls therefore belong before Run. The database stays the source of truth: an ID that finds no
 * place in the queue is picked up from its record's status by a later pass. The two recovery
 * functions stand apart and repair what a dead process left behind.
 */
#include "internal/reconciler/reconciler.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <utility>

#include "internal/base/deadline.h"
#include "internal/db/store.h"
#include "internal/logging/log.h"
#include "internal/reconciler/age.h"
#include "internal/reconciler/due.h"

namespace korvane::reconciler {
namespace {

using worker::JobQueue;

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
      claim_store_(database.Claims()) {
  // With no Enable call, this leaves a working pass on the local queue.
  compose();
}

Reconciler::~Reconciler() {
  // The hook captures this object, so it must not outlive it. Without claims no hook was set here,
  // and the queue's own is left alone.
  if (claims_) jobs_.SetDoneHook(nullptr);
}

void Reconciler::Run(std::stop_token stop) {
  logging::Line("Reconciler started");
  for (;;) {
    bool poked = false;
    {
      std::unique_lock lock(wake_mu_);
      // Testing the flag, not just the notification, keeps a poke that arrives during a pass: the
      // next wait then ends at once.
      wake_.wait_until(lock, stop, next_tick_, [this] { return poked_; });
      // Cleared before the pass starts, so a poke during the pass asks for another one. Several
      // pokes before this point merge into one pass.
      poked = std::exchange(poked_, false);
    }
    if (stop.stop_requested()) break;
    // A failed pass is only logged; the loop goes on and the next tick or poke tries again.
    if (model::Status s = reconcile(); !s) {
      logging::Logf("Reconciliation error: {}", s.error().message);
    }
    // A poke before the tick leaves the ticks as they were.
    const auto now = std::chrono::steady_clock::now();
    if (poked && now < next_tick_) continue;
    // Ticks that fell due during a long pass count as one, which runs at once.
    next_tick_ = later(next_tick_, interval_);
    // With a 10 s interval, a tick at 100 and a pass ending at 137, the next tick is first 110;
    // missed is 27 / 10 = 2, which moves it to 130. That is already past, so one pass runs at
    // once, and the one after waits for 140: the ticks keep their original grid.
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
    // Set under the lock, so Run cannot check the flag, miss the change and then sleep through the
    // notification.
    poked_ = true;
  }
  wake_.notify_all();
}

void Reconciler::PokeOnChanges(events::Subscription& changes, std::stop_token stop) {
  while (std::optional<events::EventPtr> event = changes.Pop(stop)) {
    if ((*event)->type != events::kLog) Poke();
  }
}

void Reconciler::EnableLifecycle(worker::CancelRegistry* cancels) {
  lifecycle_ = true;
  cancels_ = cancels;
  compose();
}

void Reconciler::EnablePostgresClaims(ClaimSettings settings) {
  if (claim_store_ == nullptr) return;  // the database offers no claims: the local queue stays
  claims_ = true;
  claim_settings_ = std::move(settings);
  compose();
  jobs_.SetDoneHook([this](std::int64_t id) { jobEnded(id); });
}

// Rebuilds the list from scratch on each call, so the modes can be enabled in any order. On the
// local queue, waiting records come before retries and so get the free places first.
void Reconciler::compose() {
  if (claims_) {
    parts_ = {&Reconciler::retryClaimed};
    if (lifecycle_) parts_.push_back(&Reconciler::lifecycleClaimed);
    parts_.push_back(&Reconciler::claimWaiting);
  } else {
    parts_ = {&Reconciler::queueWaiting, &Reconciler::retryFailed};
    if (lifecycle_) parts_.push_back(&Reconciler::queueDue);
  }
  if (previews_) parts_.push_back(&Reconciler::queuePreviews);
  reset_ = lifecycle_ ? &Reconciler::resetRepoIfFailed : &Reconciler::resetRepo;
}

model::Status Reconciler::reconcile() {
  // Held for the whole pass, so a direct call to reconcile and one from Run cannot interleave.
  std::lock_guard lock(pass_mu_);
  for (const Part part : parts_) {
    if (model::Status s = (this->*part)(); !s) return s;
  }
  return {};
}

model::Status Reconciler::queueWaiting() {
  model::Result<std::vector<model::Repo>> waiting =
      repo_store_.ListByStatus(model::kStatusNeedToDeploy);
  if (!waiting) return std::unexpected(waiting.error());
  for (const model::Repo& repo : *waiting) {
    // A full queue does not end the loop: with 3 places and 5 waiting records, three are queued
    // and two logged. Their status is unchanged, so the next pass lists them again.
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
  return {};
}

bool Reconciler::resetRepo(model::Repo& repo) {
  if (model::Status s = repo_store_.Update(repo); !s) {
    logging::Logf("Failed to reset repo {} for retry: {}", repo.id, s.error().message);
    return false;
  }
  return true;
}

bool Reconciler::resetRepoIfFailed(model::Repo& repo) {
  // A stop or delete that came after the list was read stays, and the old failure is not
  // retried.
  model::Result<bool> reset = database_.Lifecycle().UpdateRepoIfStatus(repo, model::kStatusErr);
  if (!reset) {
    logging::Logf("Failed to reset repo {} for retry: {}", repo.id, reset.error().message);
    return false;
  }
  // False without a log line means the record had left the failed status, which is no error.
  return *reset;
}

model::Result<std::int64_t> Reconciler::retryRoom() {
  // The largest value stands for no limit, so the caller's countdown needs no special case.
  if (queue_limit_ <= 0) return std::numeric_limits<std::int64_t>::max();
  model::Result<std::int64_t> queued = database_.Queue().Length();
  if (!queued) return std::unexpected(queued.error());
  // Can be zero or negative: a limit of 2 with 3 queued gives -1, and the caller then resets
  // nothing.
  return queue_limit_ - *queued;
}

model::Status Reconciler::retryFailed() {
  model::Result<std::vector<model::Repo>> failed = repo_store_.ListByStatus(model::kStatusErr);
  if (!failed) return std::unexpected(failed.error());
  // With a queue limit, a retry waits for room rather than filling the queue.
  model::Result<std::int64_t> room = failed->empty() ? 0 : retryRoom();
  if (!room) return std::unexpected(room.error());
  for (model::Repo& repo : *failed) {
    // An age of exactly 300 s still waits. A record too young is skipped rather than ending the
    // loop, as older ones may follow.
    if (ageOf(now_(), repo.updated_at) <= kRetryDelay) continue;
    if (*room <= 0) break;
    repo.status = model::kStatusNeedToDeploy;
    repo.last_error.reset();
    // The reset is stored before the push, so the ID never enters the queue while the record still
    // reads as failed. If the push then finds the queue full, queueWaiting takes the record up in
    // a later pass.
    if (!(this->*reset_)(repo)) continue;
    // The reset itself uses up the room, whether or not the push below succeeds.
    --*room;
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
  return {};
}

model::Status Reconciler::queueDue() {
  model::Result<std::vector<std::int64_t>> due = DueActions(database_, now_());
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
        // The push was refused because a job with this ID exists already, perhaps the very
        // deployment that the stop or delete should end.
        cancelIfStoppedOrDeleted(id);
        break;
      case JobQueue::PushResult::kClosed:
        break;
    }
  }
  return {};
}

void Reconciler::cancelIfStoppedOrDeleted(std::int64_t id) {
  // A job of the repository runs or waits: a deployment one gives way to a stop or delete (a
  // restart waits for it to end).
  if (cancels_ == nullptr) return;
  model::Result<model::Repo> repo = repo_store_.Get(id);
  // A failed read cancels nothing and is not reported; a later pass that finds the action still
  // due comes back here.
  if (!repo || (repo->status != model::kStatusStopped && repo->status != model::kStatusDeleted)) {
    return;
  }
  if (cancels_->Cancel(id)) {
    logging::Logf("Cancelled the running job of repo {}: status is {}", id, repo->status);
  }
}

// Resets by status alone and cannot tell a dead job's record from a live one's, hence the need to
// run before the workers. An error ends it midway, but records already reset stay so, and another
// call lists only the rest.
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
