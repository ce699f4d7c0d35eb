// The app's environment variables in a deployment job: opened at its start, so that a secret
// that does not open stops the job before anything runs, and masked in its output lines.
#include "internal/appenv/variables.h"
#include "internal/worker/worker.h"

namespace korvane::worker {

Step Worker::variablesStep(const model::Repo& repo, DeployState& state) {
  return {"variables",
          metrics::Outcome::kApplyFailed,
          {},
          [this, &repo, &state](std::stop_token, std::chrono::seconds) -> model::Status {
            const std::shared_ptr<const appenv::Keyring> keys =
                destinations_.secret_keys != nullptr ? destinations_.secret_keys->Current()
                                                     : std::make_shared<const appenv::Keyring>();
            model::Result<std::vector<appenv::Variable>> opened =
                appenv::OpenVariables(database_.Env(), *keys, repo.id);
            if (!opened) return std::unexpected(std::move(opened.error()));
            state.mask.emplace(appenv::MaskedTexts(*opened));
            state.variables.clear();
            for (appenv::Variable& v : *opened) {
              state.variables.push_back({.name = std::move(v.name), .value = std::move(v.value)});
            }
            return {};
          }};
}

}  // namespace korvane::worker
