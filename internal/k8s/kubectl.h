#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/events/bus.h"
#include "internal/model/error.h"

namespace korvane::k8s {

// Applies manifests with `kubectl apply`. Immutable; one per job.
class KubectlClient {
 public:
  KubectlClient(std::string namespace_name, std::string kubeconfig);

  // kubectl apply -f - --kubeconfig K --namespace N, the manifest on standard input; every
  // output line a "log" event with "message" and "source" "kubectl". Errors:
  // "failed to start kubectl apply: <start error>", "kubectl apply timed out after <N>s"
  // when it ran longer than `time_limit` (zero: no limit), else the unwrapped exit text.
  [[nodiscard]] model::Status ApplyManifest(std::stop_token stop, events::Subscription& sink,
                                            std::int64_t repo_id, const std::string& manifest,
                                            std::chrono::seconds time_limit = {}) const;

  // kubectl <args...> --kubeconfig K --namespace N, standard input from /dev/null; output lines
  // as ApplyManifest's. `what` names the call in the errors ("kubectl <what> timed out after
  // <N>s", "failed to start kubectl <what>: <start error>"), else the unwrapped exit text.
  [[nodiscard]] model::Status Run(std::stop_token stop, events::Subscription& sink,
                                  std::int64_t repo_id, std::vector<std::string> args,
                                  std::string_view what,
                                  std::chrono::seconds time_limit = {}) const;

  [[nodiscard]] const std::string& namespace_name() const { return namespace_; }
  [[nodiscard]] const std::string& kubeconfig() const { return kubeconfig_; }

 private:
  // Both calls: `args` with the kubeconfig and namespace appended, `stdin_text` as input.
  [[nodiscard]] model::Status run(std::stop_token stop, events::Subscription& sink,
                                  std::int64_t repo_id, std::vector<std::string> args,
                                  std::optional<std::string_view> stdin_text, std::string_view what,
                                  std::chrono::seconds time_limit) const;

  std::string namespace_;
  std::string kubeconfig_;
};

// Empty namespace: "default"; empty path: $KUBECONFIG, else config::kDefaultKubeconfig.
[[nodiscard]] KubectlClient NewKubectlClient(std::string namespace_name, std::string kubeconfig);

}  // namespace korvane::k8s
