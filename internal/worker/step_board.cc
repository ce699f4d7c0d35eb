/*
 * Keeps, under one mutex, the latest shown step of each running job by id, and maps the names of
 * job steps to the few steps shown. The board stores views, not copies, so the texts given to Set
 * must live as long as the entry; ShownStep's string literals do.
 */
#include "internal/worker/step_board.h"

#include <array>
#include <utility>

namespace korvane::worker {

void StepBoard::Set(std::int64_t repo_id, std::string_view step) {
  if (step.empty()) return;
  const std::scoped_lock lock(mu_);
  steps_[repo_id] = step;
}

void StepBoard::Clear(std::int64_t repo_id) {
  const std::scoped_lock lock(mu_);
  steps_.erase(repo_id);
}

std::optional<std::string_view> StepBoard::Get(std::int64_t repo_id) const {
  const std::scoped_lock lock(mu_);
  const auto it = steps_.find(repo_id);
  if (it == steps_.end()) return std::nullopt;
  return it->second;
}

// Several names share one answer: "tag" and "push tag" both give "push". An unlisted name gives an
// empty view, which Set ignores.
std::string_view ShownStep(std::string_view step_name) {
  // "record commit" shows nothing of its own: in a build it follows the clone, in a rollback
  // it comes before the apply.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kShown{{
      {"clone", "clone"},
      {"commit", "clone"},
      {"dockerfile", "build"},
      {"build", "build"},
      {"push", "push"},
      {"tag", "push"},
      {"push tag", "push"},
      {"record image", "apply"},
      {"apply", "apply"},
      {"remove secret", "apply"},
      {"rollout", "rollout"},
  }};
  for (const auto& [name, shown] : kShown) {
    if (name == step_name) return shown;
  }
  if (step_name == "rollout restart") return "rollout";
  return {};
}

}  // namespace korvane::worker
