#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace korvane::worker {

// The step each job running in this process has reached, for the dashboard to show while it
// runs: "clone", "build", "push", "apply" or "rollout". Thread-safe.
class StepBoard {
 public:
  // `step` is one of ShownStep's answers; an empty one leaves the entry as it is.
  void Set(std::int64_t repo_id, std::string_view step);
  void Clear(std::int64_t repo_id);
  // Empty when no job of the repository runs here, or it has not reached a shown step yet.
  [[nodiscard]] std::optional<std::string_view> Get(std::int64_t repo_id) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::int64_t, std::string_view> steps_;  // ShownStep's static texts
};

// The shown step a job step of that name belongs to ("dockerfile" to "build", "push tag" to
// "push", "record image" to "apply", ...); empty for the checks before the clone and the
// commit's recording, which come under the step before them.
[[nodiscard]] std::string_view ShownStep(std::string_view step_name);

}  // namespace korvane::worker
