#pragma once

#include <chrono>
#include <string>

#include "internal/config/config.h"

namespace korvane::config {

// The settings of the redeploy, push-webhook and rollback actions and the rollout gate, as
// the HTTP handlers and the workers read them. Installed once at start-up, before any
// thread that reads them starts; the default (nothing installed) is everything off.
struct DeployActions {
  bool on = false;  // CLUSTER_LIFECYCLE=on
  // The push webhook's key for every repository (the single-tenant form); with it empty, a
  // repository's pushes are taken only once it has a secret of its own.
  std::string webhook_secret{};
  std::string hook_secrets_key{};          // seals the per-repository secrets; empty: as is
  std::chrono::seconds rollout_timeout{};  // zero: no rollout gate
};

[[nodiscard]] DeployActions DeployActionsOf(const Config& config);
void InstallDeployActions(DeployActions actions);
// A copy of what is installed; safe from any thread.
[[nodiscard]] DeployActions InstalledDeployActions();
// Whether CLUSTER_LIFECYCLE is on (cheap; for the router's row filter).
[[nodiscard]] bool DeployActionsOn();

}  // namespace korvane::config
