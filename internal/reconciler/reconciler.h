#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/db/store.h"
#include "internal/events/bus.h"
#include "internal/model/error.h"
#include "internal/model/time.h"
#include "internal/worker/job_queue.h"
#include "internal/worker/lifecycle.h"

namespace korvane::reconciler {

// A failed repository is retried once its last write is strictly older than this.
inline constexpr std::chrono::nanoseconds kRetryDelay = std::chrono::seconds(300);

// How an instance claims work on a database that several instances share.
struct ClaimSettings {
  std::string instance{};                                     // the name its claims carry
  std::chrono::milliseconds lease{std::chrono::seconds(30)};  // a claim's life without renewal
  std::size_t workers = 1;  // jobs it runs at once: a pass claims up to the free ones
  // Where this instance's running jobs are registered: a job whose claim another instance
  // took over (its lease ran out) is cancelled there, so the two overlap for a beat at most.
  worker::CancelRegistry* cancels = nullptr;
  db::ClaimCaps caps{};  // MAX_CONCURRENT_JOBS, MAX_JOBS_PER_USER: across every instance
};

// How the passes treat preview environments (CLUSTER_LIFECYCLE=on).
struct PreviewSchedule {
  std::chrono::seconds ttl{};  // PREVIEW_TTL: a preview untouched this long is torn down; 0: never
  // Whose preview claims each pass renews: the name the workers claim under ("local" on a
  // database of this process alone).
  std::string instance{"local"};
  std::chrono::milliseconds lease{std::chrono::seconds(30)};
  // LIFECYCLE_RETRY: a failed teardown or stop is tried again this long after it failed (a
  // failed deployment after kRetryDelay, as a record's).
  std::chrono::nanoseconds action_retry{std::chrono::seconds(300)};
};

// Turns stored state into work: on every tick queues the repositories waiting for
// deployment and resets failed ones older than the retry delay.
class Reconciler {
 public:
  using Clock = std::function<model::Time()>;

  // The timer starts here: the first pass comes one interval from now.
  Reconciler(db::Database& database, worker::JobQueue& jobs, std::chrono::nanoseconds interval,
             Clock now = model::Time::Now);

  Reconciler(const Reconciler&) = delete;
  Reconciler& operator=(const Reconciler&) = delete;
  ~Reconciler();

  // Runs passes on the ticks, and at once after Poke, until `stop` is requested; a pass in
  // progress runs to its end.
  void Run(std::stop_token stop);
  // One pass. Returns the listing error that ended it, unchanged.
  [[nodiscard]] model::Status reconcile();

  // Every pass also queues the repositories whose stop, restart or delete is due (see
  // db::LifecycleStore::Pending), and cancels through `cancels` (when set) the running
  // deployment job of a repository a client stopped or deleted. Call before Run.
  void EnableLifecycle(worker::CancelRegistry* cancels);

  // On a database several instances share: instead of listing waiting records, a pass claims
  // up to the free workers' number of them (workers less the jobs queued or running here)
  // and queues those; a job's end (the job queue's done hook) releases its claim and pokes.
  // A failed record is reset for its retry by one instance only. Call before Run; the
  // workers must stop before this reconciler goes.
  void EnablePostgresClaims(ClaimSettings settings);
  // QUEUE_LIMIT (0: none): a failed record is reset for its retry only while the queue
  // (db::QueueStore) holds fewer jobs; the others wait for room. Call before Run.
  void SetQueueLimit(std::int64_t limit) { queue_limit_ = limit; }
  // Every pass also queues the preview environments whose status asks for work (a deployment,
  // a teardown, a stop, a failed one's retry), after the records, and tears down those left
  // untouched past the TTL; previews follow their repository's stop, delete and return
  // (previews.cc). Call before Run.
  void EnablePreviews(PreviewSchedule schedule);
  // Asks Run for a pass now: a worker is free, or a record waits.
  void Poke();
  // Pokes for every event on `changes` other than a log line (a registration, or a client's
  // change, may have left a record waiting) until `stop` is requested or `changes` closes.
  void PokeOnChanges(events::Subscription& changes, std::stop_token stop);
  // Extends the leases of the claims whose jobs are queued or running here, logging any
  // that another instance has taken over since its lease ran out and cancelling its job.
  // When the renewal fails, the jobs whose leases have run out by now are cancelled too:
  // another instance may hold them already.
  [[nodiscard]] model::Status RenewClaims();
  // Cancels, once each, the jobs whose leases have run out by now without a renewal, however
  // long a renewal or a pass is held up in the database; returns when the next of the other
  // leases runs out (none when no lease is counted).
  std::optional<std::chrono::steady_clock::time_point> CancelExpiredClaims();
  // Gives up every claim still held, for jobs that will not run (at shutdown, once the
  // workers have stopped).
  void ReleaseClaims();
  // The claims held: their jobs are queued or running here.
  [[nodiscard]] std::vector<std::int64_t> HeldClaims() const;

 private:
  // One part of a pass; a pass runs its parts in order and ends at the first error.
  using Part = model::Status (Reconciler::*)();
  // Chooses the pass's parts and the retry's reset for the modes set: the local queue or
  // claims, the lifecycle on or off. Called by the Enable functions, before Run.
  void compose();

  // The parts of a pass on the local queue (reconciler.cc); pass_mu_ held.
  [[nodiscard]] model::Status queueWaiting();
  [[nodiscard]] model::Status retryFailed();
  [[nodiscard]] model::Status queueDue();  // lifecycle on
  // How retryFailed resets a failed record: true when it did (a failure is logged).
  [[nodiscard]] bool resetRepo(model::Repo& repo);
  // How many more failed records a pass may reset under the queue limit.
  [[nodiscard]] model::Result<std::int64_t> retryRoom();
  // With the lifecycle on: only while the record is still in "err".
  [[nodiscard]] bool resetRepoIfFailed(model::Repo& repo);
  // The parts of a pass with claims (claims.cc); pass_mu_ held.
  [[nodiscard]] model::Status retryClaimed();
  [[nodiscard]] model::Status lifecycleClaimed();  // lifecycle on
  [[nodiscard]] model::Status claimWaiting();
  // The part of a pass for previews (previews.cc); pass_mu_ held.
  [[nodiscard]] model::Status queuePreviews();
  // Queues a claimed record's job, or gives the claim back when it cannot be queued.
  void queueClaimed(const db::ClaimedRecord& record, std::string_view what,
                    std::chrono::steady_clock::time_point sent);
  // The job of `id` ended here: its claim goes.
  void jobEnded(std::int64_t id);
  // Lets a cancellation through for a job of `id` running here (see EnableLifecycle).
  void cancelIfStoppedOrDeleted(std::int64_t id);

  db::Database& database_;
  db::RepoStore& repo_store_;
  worker::JobQueue& jobs_;
  const std::chrono::nanoseconds interval_;
  std::chrono::steady_clock::time_point next_tick_;
  Clock now_;
  // The modes, set before Run; the passes read only what compose made of them.
  bool lifecycle_ = false;
  worker::CancelRegistry* cancels_ = nullptr;
  bool claims_ = false;
  std::vector<Part> parts_;
  bool (Reconciler::*reset_)(model::Repo&) = &Reconciler::resetRepo;

  std::int64_t queue_limit_ = 0;
  bool previews_ = false;
  PreviewSchedule preview_schedule_{};
  ClaimSettings claim_settings_{};
  db::ClaimStore* claim_store_;            // null where the database has no claims
  mutable std::mutex pass_mu_;             // one pass at a time, and the claims below
  std::unordered_set<std::int64_t> held_;  // claimed and queued or running; guarded by pass_mu_
  // When each held claim's lease was last set, on this instance's clock: taken before the
  // statement was sent, so the lease on the server ends no earlier than this plus the lease.
  // A job cancelled for its lease is no longer counted. Its own lock, so that the expiry
  // check never waits for a statement: taken after pass_mu_ where both are.
  std::mutex lease_mu_;
  std::unordered_map<std::int64_t, std::chrono::steady_clock::time_point> lease_set_;

  std::mutex wake_mu_;
  std::condition_variable_any wake_;
  bool poked_ = false;  // guarded by wake_mu_
};

[[nodiscard]] inline Reconciler NewReconciler(db::Database& database, worker::JobQueue& jobs,
                                              std::chrono::nanoseconds interval) {
  return Reconciler(database, jobs, interval);
}

// Puts records left in "deploying" by a process that died mid-job back to "need_to_deploy",
// logging "Recovered interrupted deployment of repo <id>" for each. Run before any worker.
[[nodiscard]] model::Status RecoverInterrupted(db::Database& database);
// Marks deployments left "running" by such a process "interrupted" (see
// db::DeploymentStore::RecoverInterrupted), logging "Recovered <n> interrupted deployments"
// when there were any. Run before any worker.
[[nodiscard]] model::Status RecoverInterruptedDeployments(db::Database& database);

}  // namespace korvane::reconciler
