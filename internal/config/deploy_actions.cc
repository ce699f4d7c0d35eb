#include "internal/config/deploy_actions.h"

namespace korvane::config {

DeployActions DeployActionsOf(const Config& config) {
  return DeployActions{.on = config.cluster_lifecycle,
                       .webhook_secret = config.webhook_secret,
                       .hook_secrets_key = config.hook_secrets_key,
                       .rollout_timeout = config.rollout_timeout};
}

}  // namespace korvane::config
