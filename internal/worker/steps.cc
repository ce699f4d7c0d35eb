/*
 * Runs a job's steps in order and stops at the first failure, returned with that step's name and
 * outcome; an empty list succeeds.
 */
#include "internal/worker/steps.h"

#include <utility>

#include "internal/metrics/hooks.h"

namespace korvane::worker {

StepsResult RunSteps(std::stop_token stop, const Steps& steps,
                     const std::function<void(std::string_view name)>& started) {
  for (const Step& step : steps) {
    if (started) started(step.name);
    const metrics::Stamp started = metrics::Now();
    model::Status s = step.run(stop, step.time_limit);
    // Comes before the failure check, so failed steps are measured too.
    metrics::OnStep(step.name, started);
    if (!s) {
      return std::unexpected(
          StepFailure{.error = std::move(s.error()), .outcome = step.failure, .step = step.name});
    }
  }
  return {};
}

}  // namespace korvane::worker
