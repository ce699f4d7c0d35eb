#include "internal/worker/steps.h"

#include <utility>

namespace korvane::worker {

StepsResult RunSteps(std::stop_token stop, const Steps& steps) {
  for (const Step& step : steps) {
    if (model::Status s = step.run(stop, step.time_limit); !s) {
      return std::unexpected(
          StepFailure{.error = std::move(s.error()), .outcome = step.failure, .step = step.name});
    }
  }
  return {};
}

}  // namespace korvane::worker
