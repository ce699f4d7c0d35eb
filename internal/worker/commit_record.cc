// The step that records the commit a build cloned, for the history to show.
#include <utility>
#include <vector>

#include "internal/worker/commit_id.h"
#include "internal/worker/head_commit.h"
#include "internal/worker/worker.h"

namespace korvane::worker {

Step Worker::commitRecordStep(const model::Repo& repo, DeployState& state) {
  return {"record commit",
          metrics::Outcome::kCloneFailed,
          {},
          [this, &repo, &state](std::stop_token, std::chrono::seconds) -> model::Status {
            if (state.deployment_id == 0) return {};
            if (state.rollback_of > 0) {
              // The image brought back was built from that deployment's commit.
              model::Result<std::vector<db::DeploymentCommit>> listed =
                  database_.Commits().List(repo.id);
              if (!listed) return {};
              for (const db::DeploymentCommit& c : *listed) {
                if (c.number != state.rollback_of) continue;
                (void)database_.Commits().Put(state.deployment_id, c.hash, c.subject);
                break;
              }
              return {};
            }
            // With the lifecycle on, git already runs for the tag: the commit comes from git
            // too. Otherwise the job runs no command beyond the clone, and .git is read.
            model::Result<HeadCommit> commit =
                lifecycle_.actions.on ? lastCommit(state.dir) : ReadHeadCommit(state.dir);
            if (!commit) return {};
            // A failed write loses only what the history shows.
            (void)database_.Commits().Put(state.deployment_id, commit->hash, commit->subject);
            return {};
          }};
}

}  // namespace korvane::worker
