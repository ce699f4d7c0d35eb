/*
 * Builds the path of a clone directory: "/tmp" or "/tmp/" with id 7 gives "/tmp/repo-7".
 */
#include "internal/worker/clone_dir.h"

#include <fmt/format.h>

namespace korvane::worker {

std::string cloneDir(std::int64_t repo_id, std::string_view work_dir) {
  const std::string_view sep = work_dir.ends_with('/') ? "" : "/";
  return fmt::format("{}{}repo-{}", work_dir, sep, repo_id);
}

}  // namespace korvane::worker
