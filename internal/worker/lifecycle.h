#pragma once

// Stop, restart and delete carried to the cluster (CLUSTER_LIFECYCLE=on). The HTTP handlers
// only change the stored status; the reconciler queues every repository whose status asks
// for work the table lifecycle does not show as done, a worker runs the kubectl calls, and
// the outcome goes into that table and the deployment history.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/config/config.h"
#include "internal/config/deploy_actions.h"
#include "internal/db/store.h"
#include "internal/events/bus.h"
#include "internal/k8s/kubectl.h"
#include "internal/model/error.h"
#include "internal/model/repo.h"

namespace korvane::worker {

// Deployment kinds of the three actions in the history.
inline constexpr std::string_view kKindStop = "stop";
inline constexpr std::string_view kKindRestart = "restart";
inline constexpr std::string_view kKindDelete = "delete";

// The deployment jobs running now, by repository, each with the source that cancels it.
// Thread-safe.
class CancelRegistry {
 public:
  // Registers the job of `repo_id`, cancelled through `source`.
  void Begin(std::int64_t repo_id, std::stop_source source);
  void End(std::int64_t repo_id);
  // Requests the stop of the repository's job; true when a job was running and had not been
  // cancelled before.
  bool Cancel(std::int64_t repo_id);

 private:
  std::mutex mu_;
  std::unordered_map<std::int64_t, std::stop_source> running_;  // guarded by mu_
};

// How the workers treat the actions; disabled: as the service always did (a stopped or
// deleted record is skipped, nothing reaches the cluster).
struct LifecycleSettings {
  bool enabled = false;
  std::chrono::nanoseconds retry_delay = config::kDefaultLifecycleRetry;
  CancelRegistry* cancels = nullptr;  // where deployment jobs register; may be null
  config::DeployActions actions{};    // redeploy, rollback, commit tags, rollout gate
};

// The statuses that name an action: "stopped", "restarting", "deleted".
[[nodiscard]] bool IsActionStatus(std::string_view status);

// What one action needs from the worker that runs it.
struct ActionContext {
  db::Database& database;
  events::Subscription& sink;  // the worker event sink: the kubectl lines go there too
  const k8s::KubectlClient& kubectl;
  std::chrono::seconds time_limit{};  // of each kubectl call (the apply limit)
  std::string work_dir{};             // parent of the clone directories
  std::int64_t keep = 0;              // deployments kept per repository
  std::chrono::nanoseconds retry_delay{};
};

// Brings the cluster to what `repo`'s status asks, unless the table lifecycle shows it done
// or the last failed attempt for that status is not due yet:
//   "stopped"    kubectl scale deployment/<app> --replicas=0 (nothing when the record never
//                had an image, so nothing was ever applied, or its objects were deleted)
//   "restarting" kubectl scale deployment/<app> --replicas=<the settings' replicas> when it had
//                been scaled to 0,
//                then kubectl rollout restart deployment/<app>; the record goes to "deployed"
//                and "deploy_success" is sent; a record with no image, or whose objects were
//                deleted, goes to "need_to_deploy" instead (a build), with no kubectl call
//   "deleted"    kubectl delete deployment,service,configmap,ingress -l app=<app>
//                --ignore-not-found, then the clone directory is removed
// each with --kubeconfig and --namespace. Each run is a deployments row of kind "stop",
// "restart" or "delete" whose log holds the kubectl lines; a failure keeps the status,
// is stored with its error and retried `retry_delay` later, each retry in the same row
// (its log appended to, its error the last one); one cut off by `stop` is recorded
// "interrupted" and left due. Returns the action's error.
[[nodiscard]] model::Status CarryOut(std::stop_token stop, const ActionContext& context,
                                     model::Repo repo);

}  // namespace korvane::worker
