#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/appenv/keyring.h"
#include "internal/config/config.h"
#include "internal/config/deploy_actions.h"
#include "internal/db/store.h"
#include "internal/events/bus.h"
#include "internal/executor/output_mask.h"
#include "internal/image/image.h"
#include "internal/k8s/kubectl.h"
#include "internal/k8s/manifests.h"
#include "internal/metrics/hooks.h"
#include "internal/metrics/metrics.h"
#include "internal/model/error.h"
#include "internal/model/repo.h"
#include "internal/urlpolicy/policy.h"
#include "internal/worker/clone_dir.h"
#include "internal/worker/job_log.h"
#include "internal/worker/job_queue.h"
#include "internal/worker/lifecycle.h"
#include "internal/worker/log_saver.h"
#include "internal/worker/step_board.h"
#include "internal/worker/steps.h"

namespace korvane::worker {

// Where a job's results go: the clones' parent directory, the registry and namespace of the
// image, the domain of the Ingress host; and the URL rules its clone keeps to.
struct Destinations {
  std::string work_dir{kDefaultWorkDir};
  std::string image_prefix{image::kDefaultImagePrefix};
  std::string ingress_domain{k8s::kIngressBaseDomain};
  urlpolicy::Policy url_policy{};
  // The keys that open the apps' secret variables; null: none (an app with a secret then
  // does not deploy).
  appenv::SecretKeys* secret_keys = nullptr;
  // REPO_DOCKERFILE=on: records of type "dockerfile" build with their repository's Dockerfile.
  bool repo_dockerfile = false;
  std::string tls_issuer{};  // TLS_CLUSTER_ISSUER: the apps with tls on get certificates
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
  StepBoard* steps = nullptr;  // where a running build shows the step it reached; may be null
};

// Passes a preview job's output on to the event sink, keeping git's last error line
// (preview_job.cc).
class PreviewTee;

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
  void SetLifecycle(LifecycleSettings settings);
  // On a database several instances share: every job runs under its claim's fence (see
  // db/fence.h), named `instance`. Its writes hold only while the claim does, no command of
  // it starts once the claim is gone, and a refused write or check stops it at once (its
  // children killed); a job whose claim this instance no longer holds does not start. Call
  // before Run.
  void SetFencing(std::string instance);
  // How long a preview job's claim on its row holds unless renewed (the reconciler renews the
  // claims of its instance on every pass). Call before Run.
  void SetPreviewLease(std::chrono::milliseconds lease) { preview_lease_ = lease; }
  // The caps a preview job's claim keeps to, with the records' claims (shared database only).
  void SetPreviewCaps(db::ClaimCaps caps) { preview_caps_ = caps; }

  // Loops until `stop` is requested or the job queue is closed and drained.
  void Run(std::stop_token stop);
  // One job: "deploying", the deployment steps (a build's, or a rollback's), then "deployed"
  // or "err", recorded in the record, its deployments row, the events and the metrics.
  // Records that a client stopped or deleted are skipped (with the lifecycle enabled: their
  // action is carried out).
  [[nodiscard]] model::Status processJob(std::stop_token stop, std::int64_t repo_id);

 private:
  // One deployment job as it runs: what its end records.
  struct JobRun {
    model::Repo& repo;
    db::Deployment deployment;
    std::pair<events::EventPtr, bool> started;
    const db::DeployRequest* asked = nullptr;  // the request it began with, if any
    bool rollback = false;
    bool env = false;  // a change of the environment variables carried to the cluster
    metrics::Stamp timer;
    model::Time requested{};  // when the record began to wait: its last change before the job
    StepsResult deployed{};
  };
  // What the lifecycle setting changes in a deployment job, chosen once by SetLifecycle.
  // Plain: a stopped or deleted record is skipped, every write is plain, the outcome metric
  // is counted before the outcome is written. Guarded: requests are taken, and every write
  // holds only while the status is still the one the job expects; a client's change while
  // the job runs stands, and cancels the job when it was a stop or delete.
  struct Mode {
    bool (Worker::*admit)(const model::Repo& repo);
    std::optional<db::DeployRequest> (Worker::*take)(std::int64_t repo_id);
    model::Status (Worker::*write)(model::Repo& repo, std::string_view expected,
                                   const db::Notice* notice);
    model::Status (Worker::*finish)(JobRun& run);
  };
  static const Mode kPlain;
  static const Mode kGuarded;

  [[nodiscard]] bool admitUnlessStopped(const model::Repo& repo);
  [[nodiscard]] bool admitAny(const model::Repo& repo);
  [[nodiscard]] std::optional<db::DeployRequest> takeNothing(std::int64_t repo_id);
  [[nodiscard]] model::Status writePlain(model::Repo& repo, std::string_view expected,
                                         const db::Notice* notice = nullptr);
  [[nodiscard]] model::Status writeIfStatus(model::Repo& repo, std::string_view expected,
                                            const db::Notice* notice = nullptr);
  // The job's outcome into the record, its row, the events and the metrics.
  [[nodiscard]] model::Status finishPlain(JobRun& run);
  [[nodiscard]] model::Status finishGuarded(JobRun& run);
  // A stop, restart or delete (lifecycle enabled): see CarryOut.
  [[nodiscard]] model::Status carryOut(std::stop_token stop, model::Repo repo);
  // A change of the app's settings (lifecycle enabled): see CarryOutAppAction.
  [[nodiscard]] model::Status carryOutAppAction(std::stop_token stop, const model::Repo& repo,
                                                const db::AppAction& action);
  // The end event of a job whose outcome could not be stored: never sent.
  [[nodiscard]] static std::pair<events::EventPtr, bool> unsent(const model::Repo& repo);

  // What the steps of one deployment job share (pipeline.cc).
  struct DeployState {
    k8s::KubectlClient kubectl;
    std::string image{};       // the image name: pushed, then applied
    std::string dir{};         // the clone
    std::string unique_tag{};  // the clone's short commit hash, with CLUSTER_LIFECYCLE=on
    std::vector<k8s::EnvVar> variables{};  // the app's environment variables, in the clear
    // Their secret values, masked in the job's output lines while it runs.
    std::optional<executor::ScopedOutputMask> mask{};
    int port = 0;                    // the app's port when its Dockerfile says; 0: the kind's
    std::int64_t deployment_id = 0;  // the job's history row; 0: none opened
    std::int64_t rollback_of = 0;    // a rollback: the number of the deployment it brings back
  };
  // The build's steps: check, clone, [commit,] dockerfile, build, push, [tag, push tag,] then
  // the apply steps. [] only with CLUSTER_LIFECYCLE=on.
  [[nodiscard]] Steps deploymentSteps(model::Repo& repo, DeployState& state);
  // A rollback's steps (the image of an earlier deployment; no clone, no build): check, then
  // the apply steps.
  [[nodiscard]] Steps rollbackSteps(model::Repo& repo, DeployState& state);
  // record image, apply, [rollout (ROLLOUT_TIMEOUT above zero)].
  void appendApplySteps(Steps& steps, model::Repo& repo, DeployState& state);
  // The app's environment variables into `state` (env_steps.cc): a secret that does not
  // open fails the job before anything runs, "secret NAME cannot be decrypted".
  [[nodiscard]] Step variablesStep(const model::Repo& repo, DeployState& state);
  // Records the clone's commit with the job's history row (commit_record.cc): read from .git,
  // or with CLUSTER_LIFECYCLE=on from git log beside the rev-parse the tag comes from; for a
  // rollback, the commit of the deployment it brings back. Never fails the job and writes no
  // line: a commit that cannot be read or stored is not shown.
  [[nodiscard]] Step commitRecordStep(const model::Repo& repo, DeployState& state);
  // A change of the environment variables (CLUSTER_LIFECYCLE=on): check, variables, the
  // apply steps with the image the app runs, the Secret deleted when no variable is left,
  // then kubectl rollout restart so that the pods read the new values.
  [[nodiscard]] Steps envSteps(model::Repo& repo, DeployState& state);
  // Writes `repo` as the mode does: with the lifecycle enabled only while the stored status
  // is still `expected`, else sets superseded_ and fails.
  // With `notice`, the write stores the deliveries of its event (db::Notice).
  [[nodiscard]] model::Status writeRepo(model::Repo& repo, std::string_view expected,
                                        const db::Notice* notice = nullptr);
  // Clones into `dir`, the repository's clone directory, made afresh.
  [[nodiscard]] model::Status cloneRepo(std::stop_token stop, const model::Repo& repo,
                                        std::chrono::seconds limit, std::string& dir);
  // Replaces a password in the clone's remote URL (.git/config) by "***"; nothing without one.
  [[nodiscard]] model::Status forgetURLPassword(const model::Repo& repo, const std::string& dir);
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
  // Ends the job's request `asked` (kept when `keep`); true when another one is waiting.
  bool finishRequest(std::int64_t repo_id, const db::DeployRequest& asked, bool keep);
  // After the job stored its outcome: its request `asked` (when it began one) is removed, or
  // kept when `keep` (a failed rollback, so that the retry after the usual wait rolls back
  // rather than building what was rolled back from); a request that arrived while the job
  // ran sets the record back to "need_to_deploy", unless a client changed its status.
  void requeueIfAsked(const model::Repo& repo, const db::DeployRequest* asked, bool keep);

  // A preview's job (preview_job.cc), `key` its negated row id: claimed on its row, then its
  // deployment, teardown or stop as its status asks; released at the end.
  [[nodiscard]] model::Status processPreview(std::stop_token stop, std::int64_t key);
  [[nodiscard]] model::Status previewJob(std::stop_token stop, std::int64_t id);
  [[nodiscard]] model::Status deployPreview(std::stop_token stop, db::Preview preview,
                                            const model::Repo& parent);
  // A teardown ("deleted") or a stop ("stopped") of the preview's objects.
  [[nodiscard]] model::Status previewAction(std::stop_token stop, db::Preview preview,
                                            const model::Repo& parent);
  // Clones the preview's ref into its clone directory `dir`: clone, fetch, checkout.
  [[nodiscard]] model::Status clonePreview(std::stop_token stop, const db::Preview& preview,
                                           const model::Repo& parent, std::chrono::seconds limit,
                                           PreviewTee& tee, std::string& dir);
  // A status event of the preview, under its key, with its name and its repository's record
  // showing the preview's status, image and error.
  std::pair<events::EventPtr, bool> sendPreview(const db::Preview& preview,
                                                const model::Repo& parent, std::string_view type);

  // Runs processJob under the job's fence when fencing is on (fencing.cc).
  [[nodiscard]] model::Status runFenced(std::stop_token stop, std::int64_t repo_id);

  const std::int64_t id_;
  std::string fencing_instance_{};  // empty: no fencing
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
  db::DeployRequestStore& requests_;
  LifecycleSettings lifecycle_{};
  const Mode* mode_ = &kPlain;
  bool superseded_ = false;        // a client changed the status during the job
  std::optional<LogSaver> saver_;  // of the open row, while its job runs
  std::chrono::milliseconds preview_lease_{std::chrono::seconds(30)};
  db::ClaimCaps preview_caps_{};
};

// The clone directory of a preview: "<work_dir>/repo-<id>-<preview>" (a repository's own is
// "repo-<id>", so the two never meet).
[[nodiscard]] std::string PreviewCloneDir(std::int64_t repo_id, std::string_view preview,
                                          std::string_view work_dir);

[[nodiscard]] inline Worker NewWorker(std::int64_t id, db::Database& database,
                                      events::Subscription& event_sink, JobQueue& jobs,
                                      std::string kubeconfig, std::string namespace_name,
                                      StepTimeouts timeouts = {}, Destinations destinations = {},
                                      History history = {}) {
  return Worker(id, database, event_sink, jobs, std::move(kubeconfig), std::move(namespace_name),
                timeouts, std::move(destinations), history);
}

}  // namespace korvane::worker
