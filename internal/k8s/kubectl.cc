#include "internal/k8s/kubectl.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "internal/config/config.h"
#include "internal/executor/exec.h"

namespace korvane::k8s {

KubectlClient::KubectlClient(std::string namespace_name, std::string kubeconfig)
    : namespace_(std::move(namespace_name)), kubeconfig_(std::move(kubeconfig)) {}

KubectlClient NewKubectlClient(std::string namespace_name, std::string kubeconfig) {
  if (namespace_name.empty()) namespace_name = "default";
  if (kubeconfig.empty()) {
    const char* env = std::getenv("KUBECONFIG");
    kubeconfig = env != nullptr && *env != '\0' ? env : std::string(config::kDefaultKubeconfig);
  }
  return KubectlClient(std::move(namespace_name), std::move(kubeconfig));
}

model::Status KubectlClient::ApplyManifest(std::stop_token stop, events::Subscription& sink,
                                           std::int64_t repo_id, const std::string& manifest,
                                           std::chrono::seconds time_limit) const {
  return run(std::move(stop), sink, repo_id, {"apply", "-f", "-"}, manifest, "apply", time_limit);
}

model::Status KubectlClient::Run(std::stop_token stop, events::Subscription& sink,
                                 std::int64_t repo_id, std::vector<std::string> args,
                                 std::string_view what, std::chrono::seconds time_limit) const {
  return run(std::move(stop), sink, repo_id, std::move(args), std::nullopt, what, time_limit);
}

model::Status KubectlClient::run(std::stop_token stop, events::Subscription& sink,
                                 std::int64_t repo_id, std::vector<std::string> args,
                                 std::optional<std::string_view> stdin_text, std::string_view what,
                                 std::chrono::seconds time_limit) const {
  args.insert(args.end(), {"--kubeconfig", kubeconfig_, "--namespace", namespace_});
  const executor::ChildSpec spec{
      .cmd = "kubectl",
      .args = std::move(args),
      .stdin_text = stdin_text,
      .tag_key = "source",
      .stdout_tag = "kubectl",
      .stderr_tag = "kubectl",
      .time_limit = time_limit,
  };
  std::expected<void, executor::ChildError> result =
      executor::RunChild(std::move(stop), sink, repo_id, spec);
  if (result) return {};
  if (result.error().timed_out) {
    return model::Fail(fmt::format("kubectl {} timed out after {}s", what, time_limit.count()));
  }
  if (result.error().at_start) {
    return std::unexpected(
        model::Error::Wrap(fmt::format("failed to start kubectl {}", what), result.error().error));
  }
  return std::unexpected(std::move(result.error().error));
}

}  // namespace korvane::k8s
