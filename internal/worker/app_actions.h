#pragma once

// The cluster work a change of an app's settings asks for (CLUSTER_LIFECYCLE=on): a new replica
// count carried out by kubectl scale, any other change by applying the manifests again (no
// rebuild). The HTTP handlers store the settings and the request (db::AppSettingsStore); the
// reconciler queues a record that runs ("deployed", with an image) once its request is due,
// and a worker carries it out here.

#include <chrono>
#include <stop_token>
#include <string>

#include "internal/appenv/keyring.h"
#include "internal/db/store.h"
#include "internal/events/bus.h"
#include "internal/k8s/kubectl.h"
#include "internal/model/error.h"
#include "internal/model/repo.h"

namespace korvane::worker {

// Deployment kinds of the two actions in the history.
inline constexpr std::string_view kKindScale = db::kAppActionScale;
inline constexpr std::string_view kKindApply = db::kAppActionApply;

// What one settings action needs from the worker that runs it.
struct AppActionContext {
  db::Database& database;
  events::Subscription& sink;  // the worker event sink: the kubectl lines go there too
  const k8s::KubectlClient& kubectl;
  std::chrono::seconds time_limit{};  // of each kubectl call (the apply limit)
  std::int64_t keep = 0;              // deployments kept per repository
  std::chrono::nanoseconds retry_delay{};
  std::string ingress_domain{};
  std::string tls_issuer{};                // TLS_CLUSTER_ISSUER
  std::chrono::seconds rollout_timeout{};  // zero: no rollout gate after an apply
  // The keys that open the app's secret variables, which every apply carries (its Secret and
  // envFrom); null: none, so an app with a secret is not applied.
  appenv::SecretKeys* secret_keys = nullptr;
};

// Carries out `action` for `repo` (its image, its settings as they are now):
//   scale  kubectl scale deployment/<app> --replicas=<n>
//   apply  kubectl apply of the manifests, then the rollout gate when it is on
// each with --kubeconfig and --namespace, as a deployments row of kind "scale" or "apply"
// whose log holds the kubectl lines. Done: the request goes (unless a newer one came). A
// failure is stored with its error and retried `retry_delay` later in the same row; one cut off
// by `stop` is recorded "interrupted" and stays due. Returns the action's error.
[[nodiscard]] model::Status CarryOutAppAction(std::stop_token stop, const AppActionContext& context,
                                              const model::Repo& repo, const db::AppAction& action);

}  // namespace korvane::worker
