#include "internal/worker/steps.h"

#include <utility>

#include "internal/metrics/hooks.h"

namespace korvane::worker {

StepsResult RunSteps(std::stop_token stop, const Steps& steps) {
  for (const Step& step : steps) {
    const metrics::Stamp started = metrics::Now();
    model::Status s = step.run(stop, step.time_limit);
    metrics::OnStep(step.name, started);
    if (!s) {
      return std::unexpected(
          StepFailure{.error = std::move(s.error()), .outcome = step.failure, .step = step.name});
    }
  }
  return {};
}

}  // namespace korvane::worker
