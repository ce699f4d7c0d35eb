#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "internal/events/bus.h"
#include "internal/k8s/kubectl.h"
#include "internal/model/error.h"

namespace korvane::k8s {

// Extra time the rollout watch may take beyond its own --timeout before it is killed.
inline constexpr std::chrono::seconds kRolloutGrace{30};

// Waits for the Deployment `app` to finish its rollout: kubectl rollout status
// deployment/<app> --timeout=<N>s --kubeconfig K --namespace N, its lines "log" events with
// "source" "kubectl". Error: "rollout did not complete: <cause>", the cause the exit text.
[[nodiscard]] model::Status WaitForRollout(std::stop_token stop, events::Subscription& sink,
                                           const KubectlClient& client, std::int64_t repo_id,
                                           const std::string& app, std::chrono::seconds timeout);

}  // namespace korvane::k8s
