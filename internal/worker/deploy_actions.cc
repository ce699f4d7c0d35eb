// The parts of a job that exist only with CLUSTER_LIFECYCLE=on: requests taken and found
// again (the rollback's, the unique tag's and the rollout gate's steps are in pipeline.cc).
// With the setting off each of these does nothing, so a job runs exactly as without them.
#include <fmt/format.h>

#include "internal/logging/log.h"
#include "internal/worker/worker.h"

namespace korvane::worker {

std::optional<db::DeployRequest> Worker::takeRequest(std::int64_t repo_id) {
  if (!lifecycle_.actions.on) return std::nullopt;
  model::Result<std::optional<db::DeployRequest>> taken = requests_.Begin(repo_id);
  if (!taken) {
    logging::Logf("Worker {}: {}", id_, taken.error().message);
    return std::nullopt;
  }
  return *taken;
}

bool Worker::finishRequest(std::int64_t repo_id, const db::DeployRequest& asked, bool keep) {
  model::Result<bool> newer = requests_.Finish(repo_id, asked, keep);
  if (!newer) {
    logging::Logf("Worker {}: {}", id_, newer.error().message);
    return false;
  }
  return *newer;
}

void Worker::requeueIfAsked(const model::Repo& repo, const db::DeployRequest* asked, bool keep) {
  if (!lifecycle_.actions.on) return;
  bool waiting = false;
  if (asked != nullptr) {
    waiting = finishRequest(repo.id, *asked, keep);
  } else {
    model::Result<bool> found = requests_.Waiting(repo.id);
    if (!found) {
      logging::Logf("Worker {}: {}", id_, found.error().message);
      return;
    }
    waiting = *found;
  }
  if (!waiting) return;
  if (model::Result<bool> marked = requests_.MarkAfterJob(repo.id); !marked) {
    logging::Logf("Worker {}: {}", id_, marked.error().message);
  }
}

}  // namespace korvane::worker
