#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "internal/db/repo_store.h"
#include "internal/model/error.h"
#include "internal/model/time.h"
#include "internal/worker/job_queue.h"
#include "internal/worker/lifecycle.h"

namespace korvane::reconciler {

// A failed repository is retried once its last write is strictly older than this.
inline constexpr std::chrono::nanoseconds kRetryDelay = std::chrono::seconds(300);

// Turns stored state into work: on every tick queues the repositories waiting for
// deployment and resets failed ones older than the retry delay.
class Reconciler {
 public:
  using Clock = std::function<model::Time()>;

  // The timer starts here: the first pass comes one interval from now.
  Reconciler(db::Database& database, worker::JobQueue& jobs, std::chrono::nanoseconds interval,
             Clock now = model::Time::Now);

  // Runs passes on the ticks until `stop` is requested; a pass in progress runs to its end.
  void Run(std::stop_token stop);
  // One pass. Returns the listing error that ended it, unchanged.
  [[nodiscard]] model::Status reconcile();

  // Every pass also queues the repositories whose stop, restart or delete is due (see
  // db::LifecycleStore::Pending), and cancels through `cancels` (when set) the running
  // deployment job of a repository a client stopped or deleted. Call before Run.
  void EnableLifecycle(worker::CancelRegistry* cancels) {
    lifecycle_ = true;
    cancels_ = cancels;
  }

 private:
  // The lifecycle part of a pass.
  [[nodiscard]] model::Status reconcileLifecycle();

  db::Database& database_;
  db::RepoStore repo_store_;
  worker::JobQueue& jobs_;
  const std::chrono::nanoseconds interval_;
  std::chrono::steady_clock::time_point next_tick_;
  Clock now_;
  bool lifecycle_ = false;
  worker::CancelRegistry* cancels_ = nullptr;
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
