#pragma once

// A job as a list of steps. Each step is one small object: what it does, its time limit and
// what its failure counts as (the deployment outcome of the metrics). The worker runs the list
// in order and stops at the first failure, so the outcome of a failed job is the failing
// step's, never read from its error text.
#include <chrono>
#include <expected>
#include <functional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "internal/metrics/metrics.h"
#include "internal/model/error.h"

namespace korvane::worker {

struct Step {
  std::string_view name;              // "clone", "build", "push", ... for the reader
  metrics::Outcome failure;           // the job's outcome when this step fails
  std::chrono::seconds time_limit{};  // given to `run`; zero: no limit
  // The work; its error is the job's error as it stands (stored, shown and logged).
  std::function<model::Status(std::stop_token stop, std::chrono::seconds time_limit)> run;
};

using Steps = std::vector<Step>;

// The step a list stopped at, with its error.
struct StepFailure {
  model::Error error;
  metrics::Outcome outcome;  // the failing step's `failure`
  std::string_view step;     // its name
};

using StepsResult = std::expected<void, StepFailure>;

// Runs `steps` in order until one fails; `started` (when given) hears each step's name as it
// begins.
[[nodiscard]] StepsResult RunSteps(std::stop_token stop, const Steps& steps,
                                   const std::function<void(std::string_view name)>& started = {});

}  // namespace korvane::worker
