/*
 * Watches one Deployment's rollout by running kubectl as a child process and turning its result
 * into a Status. The child's settings go into a ChildSpec, and RunChild gets the stop token, the
 * sink and the repository ID with it.
 */
#include "internal/k8s/rollout.h"

#include <fmt/format.h>

#include "internal/executor/exec.h"

namespace korvane::k8s {

model::Status WaitForRollout(std::stop_token stop, events::Subscription& sink,
                             const KubectlClient& client, std::int64_t repo_id,
                             const std::string& app, std::chrono::seconds timeout) {
  // Two limits apply: a timeout of 120 seconds gives kubectl --timeout=120s and the child 150
  // seconds.
  const executor::ChildSpec spec{
      .cmd = "kubectl",
      .args = {"rollout", "status", "deployment/" + app,
               fmt::format("--timeout={}s", timeout.count()), "--kubeconfig", client.kubeconfig(),
               "--namespace", client.namespace_name()},
      .stdin_text = std::nullopt,
      .tag_key = "source",
      .stdout_tag = "kubectl",
      .stderr_tag = "kubectl",
      // kubectl ends the watch itself; the limit only guards against one that hangs.
      .time_limit = timeout + kRolloutGrace,
  };
  std::expected<void, executor::ChildError> result =
      executor::RunChild(std::move(stop), sink, repo_id, spec);
  if (result) return {};
  return std::unexpected(model::Error::Wrap("rollout did not complete", result.error().error));
}

}  // namespace korvane::k8s
