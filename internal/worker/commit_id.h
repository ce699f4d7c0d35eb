#pragma once

#include <string>

#include "internal/model/error.h"

namespace korvane::worker {

// The short hash of the clone's checked-out commit: `git -C <dir> rev-parse --short HEAD`,
// no shell, its standard output read. Errors: "git rev-parse failed: <cause>"; an answer
// that is not 4 to 64 lower-case hex digits is refused, so it is always a usable image tag.
[[nodiscard]] model::Result<std::string> shortCommit(const std::string& dir);

}  // namespace korvane::worker
