#pragma once

// The commit each build deployment cloned, beside the deployment store.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/error.h"

namespace korvane::db {

// The commit a deployment built: its hash and subject, as read from the clone.
struct DeploymentCommit {
  std::int64_t number = 0;  // the deployment's number in its repository
  std::string hash{};
  std::string subject{};
};

// The table deployment_commits beside deployments: the commit each build deployment cloned,
// written once the clone is there; a row goes when its deployment is pruned. Thread-safe.
// Errors: "failed to <operation> deployment commit: <cause>".
class CommitStore {
 public:
  virtual ~CommitStore() = default;

  // Records `hash` and `subject` for deployment row `deployment_id`, replacing what was
  // recorded for it before. "failed to put deployment commit: <cause>"; the cause
  // "no rows affected, deployment not found" when the row is gone.
  [[nodiscard]] virtual model::Status Put(std::int64_t deployment_id, std::string_view hash,
                                          std::string_view subject) const = 0;
  // The commits recorded for the repository's deployments, newest number first.
  // "failed to list deployment commit: <cause>".
  [[nodiscard]] virtual model::Result<std::vector<DeploymentCommit>> List(
      std::int64_t repo_id) const = 0;
};

}  // namespace korvane::db
