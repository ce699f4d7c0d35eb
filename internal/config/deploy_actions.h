#pragma once

#include <chrono>
#include <string>

#include "internal/config/config.h"

namespace korvane::config {

// The settings of the redeploy, push-webhook and rollback actions and the rollout gate, as
// the HTTP handlers (api::Services) and the workers (worker::LifecycleSettings) are given
// them; the default is everything off.
struct DeployActions {
  bool on = false;  // CLUSTER_LIFECYCLE=on
  // The push webhook's key for every repository (the single-tenant form); with it empty, a
  // repository's pushes are taken only once it has a secret of its own.
  std::string webhook_secret{};
  std::string hook_secrets_key{};          // seals the per-repository secrets; empty: as is
  std::chrono::seconds rollout_timeout{};  // zero: no rollout gate
};

[[nodiscard]] DeployActions DeployActionsOf(const Config& config);

}  // namespace korvane::config
