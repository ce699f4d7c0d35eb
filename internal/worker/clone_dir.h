#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/config/config.h"

namespace korvane::worker {

// Where clone directories go unless WORK_DIR names another directory.
inline constexpr std::string_view kDefaultWorkDir = config::kDefaultWorkDir;

// The clone directory of a repository: "<work_dir>/repo-<id>", "/tmp/repo-<id>" by default.
[[nodiscard]] std::string cloneDir(std::int64_t repo_id,
                                   std::string_view work_dir = kDefaultWorkDir);

}  // namespace korvane::worker
