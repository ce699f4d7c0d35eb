#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/config/deploy_actions.h"
#include "internal/db/store.h"
#include "internal/events/bus.h"
#include "internal/image/image.h"
#include "internal/k8s/kubectl.h"
#include "internal/k8s/manifests.h"
#include "internal/metrics/metrics.h"
#include "internal/model/error.h"
#include "internal/model/repo.h"
#include "internal/worker/job_log.h"
#include "internal/worker/job_queue.h"
#include "internal/worker/lifecycle.h"
#include "internal/worker/log_saver.h"

namespace korvane::worker {

// Where clone directories go unless WORK_DIR names another directory.
inline constexpr std::string_view kDefaultWorkDir = config::kDefaultWorkDir;

// The clone directory of a repository: "<work_dir>/repo-<id>", "/tmp/repo-<id>" by default.
[[nodiscard]] std::string cloneDir(std::int64_t repo_id,
                                   std::string_view work_dir = kDefaultWorkDir);

// Where a job's results go: the clones' parent directory, the registry and namespace of the
// image, the domain of the Ingress host.
struct Destinations {
  std::string work_dir{kDefaultWorkDir};
  std::string image_prefix{image::kDefaultImagePrefix};
  std::string ingress_domain{k8s::kIngressBaseDomain};
};

// Time limits of a job's commands, whole seconds; zero: no limit.
struct StepTimeouts {
  std::chrono::seconds clone = config::kDefaultCloneTimeout;
  std::chrono::seconds build = config::kDefaultBuildTimeout;
  std::chrono::seconds push = config::kDefaultPushTimeout;
  std::chrono::seconds apply = config::kDefaultApplyTimeout;
};

// Settings of git's own abort of a stalled HTTP transfer (below this many bytes per second
// for this many seconds), given to `git clone` through its environment unless the service's
// environment already sets them.
inline constexpr std::string_view kGitLowSpeedLimit = "1000";
inline constexpr std::string_view kGitLowSpeedTime = "60";

// Where a worker keeps the history of its jobs: every job it runs gets a deployments row,
// closed with the job's lines as `log` (when set) recorded them; a repository keeps its
// newest `keep` rows (0: all).
struct History {
  const JobLog* log = nullptr;
  std::int64_t keep = config::kDefaultDeployHistory;
};

// One deployment worker: takes IDs from the job queue and runs each job to its end.
class Worker {
 public:
  Worker(std::int64_t id, db::Database& database, events::Subscription& event_sink, JobQueue& jobs,
         std::string kubeconfig, std::string namespace_name, StepTimeouts timeouts = {},
         Destinations destinations = {}, History history = {});

  // With `settings.enabled`: a record in "stopped", "restarting" or "deleted" gets its action
  // carried to the cluster (see CarryOut) instead of being skipped, and a deployment job ends
  // as "cancelled", leaving the status alone, once a client stopped or deleted the record
  // while it ran (its children are killed when the job is cancelled through
  // `settings.cancels`). Call before Run.
  void SetLifecycle(LifecycleSettings settings) { lifecycle_ = settings; }

  // Loops until `stop` is requested or the job queue is closed and drained.
  void Run(std::stop_token stop);
  // One job: "deploying", the deployment steps, then "deployed" or "err". Records that a
  // client stopped or deleted are skipped.
  [[nodiscard]] model::Status processJob(std::stop_token stop, std::int64_t repo_id);

 private:
  [[nodiscard]] model::Status deploy(std::stop_token stop, model::Repo& repo);
  // processJob with the lifecycle enabled.
  [[nodiscard]] model::Status processLifecycleJob(std::stop_token stop, model::Repo& repo);
  // Writes `repo`; with the lifecycle enabled only while the stored status is still
  // `expected`, else sets superseded_ and fails.
  [[nodiscard]] model::Status writeRepo(model::Repo& repo, std::string_view expected);
  [[nodiscard]] model::Result<std::string> cloneRepo(std::stop_token stop, const model::Repo& repo);
  [[nodiscard]] model::Status deployToK8s(std::stop_token stop, const model::Repo& repo,
                                          const std::string& image_name);
  // Pushes a status event of `repo` into the sink; the event, and whether the sink took it.
  std::pair<events::EventPtr, bool> send(const model::Repo& repo, std::string_view type);
  // Opens the job's deployments row (and drops the oldest beyond the history) and starts
  // saving the job's lines into it as they come; a failure is logged, and the job runs
  // without a row (id 0).
  [[nodiscard]] db::Deployment openDeployment(const model::Repo& repo, std::string_view kind = {},
                                              std::optional<std::string> note = {});
  // On a shared database: the row of the repository's job that another instance left
  // interrupted gets that job's lines as this instance's job log holds them (relayed).
  void keepRelayedLines(const model::Repo& repo);
  // Closes the row with the job's outcome and its lines, from `started` up to `finished`.
  void closeDeployment(db::Deployment& deployment, const model::Repo& repo,
                       const std::pair<events::EventPtr, bool>& started,
                       const std::pair<events::EventPtr, bool>& finished);

  // With CLUSTER_LIFECYCLE=on (deploy_actions.cc). The request the job takes at its start;
  // empty when the setting is off, there is none, or it cannot be read (then: a build).
  [[nodiscard]] std::optional<db::DeployRequest> takeRequest(std::int64_t repo_id);
  // Applies the manifests with the image of an earlier deployment: no clone, no build.
  [[nodiscard]] model::Status rollBack(std::stop_token stop, model::Repo& repo,
                                       const db::DeployRequest& request);
  // The tag the build is pushed under beside ":latest": the clone's short commit hash. Empty
  // with the setting off.
  [[nodiscard]] model::Result<std::string> uniqueTag(const std::string& dir) const;
  // The rollout gate after kubectl apply (ROLLOUT_TIMEOUT above zero).
  [[nodiscard]] model::Status gateRollout(std::stop_token stop, const k8s::KubectlClient& client,
                                          const model::Repo& repo);
  // Ends the job's request `asked` (kept when `keep`); true when another one is waiting.
  bool finishRequest(std::int64_t repo_id, const db::DeployRequest& asked, bool keep);
  // After the job stored its outcome: its request `asked` (when it began one) is removed, or
  // kept when `keep` (a failed rollback, so that the retry after the usual wait rolls back
  // rather than building what was rolled back from); a request that arrived while the job
  // ran sets the record back to "need_to_deploy", unless a client changed its status.
  void requeueIfAsked(const model::Repo& repo, const db::DeployRequest* asked, bool keep);

  const std::int64_t id_;
  db::Database& database_;
  db::RepoStore& repo_store_;
  db::DeploymentStore& deployments_;
  db::LifecycleStore& lifecycle_store_;
  events::Subscription& event_sink_;
  JobQueue& jobs_;
  const std::string kubeconfig_;
  const std::string namespace_;
  const StepTimeouts timeouts_;
  const Destinations destinations_;
  const History history_;
  const config::DeployActions actions_ = config::InstalledDeployActions();
  db::DeployRequestStore& requests_;
  metrics::Outcome step_ = metrics::Outcome::kCloneFailed;  // the running step: its failure
  LifecycleSettings lifecycle_{};
  bool superseded_ = false;        // a client changed the status during the job
  std::optional<LogSaver> saver_;  // of the open row, while its job runs
};

[[nodiscard]] inline Worker NewWorker(std::int64_t id, db::Database& database,
                                      events::Subscription& event_sink, JobQueue& jobs,
                                      std::string kubeconfig, std::string namespace_name,
                                      StepTimeouts timeouts = {}, Destinations destinations = {},
                                      History history = {}) {
  return Worker(id, database, event_sink, jobs, std::move(kubeconfig), std::move(namespace_name),
                timeouts, std::move(destinations), history);
}

}  // namespace korvane::worker
