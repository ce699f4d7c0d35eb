#include "internal/config/deploy_actions.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace korvane::config {
namespace {

std::mutex mu;
DeployActions installed;  // guarded by mu
std::atomic<bool> on{false};

}  // namespace

DeployActions DeployActionsOf(const Config& config) {
  return DeployActions{.on = config.cluster_lifecycle,
                       .webhook_secret = config.webhook_secret,
                       .hook_secrets_key = config.hook_secrets_key,
                       .rollout_timeout = config.rollout_timeout};
}

void InstallDeployActions(DeployActions actions) {
  std::lock_guard lock(mu);
  on.store(actions.on);
  installed = std::move(actions);
}

DeployActions InstalledDeployActions() {
  std::lock_guard lock(mu);
  return installed;
}

bool DeployActionsOn() { return on.load(); }

}  // namespace korvane::config
