#pragma once

#include <string>

#include "internal/model/error.h"
#include "internal/worker/head_commit.h"

namespace korvane::worker {

// The short hash of the clone's checked-out commit: `git -C <dir> rev-parse --short HEAD`,
// no shell, its standard output read. Errors: "git rev-parse failed: <cause>"; an answer
// that is not 4 to 64 lower-case hex digits is refused, so it is always a usable image tag.
[[nodiscard]] model::Result<std::string> shortCommit(const std::string& dir);

// The clone's checked-out commit as git shows it: `git -C <dir> log -1 --format=%H%n%s`, no
// shell, its standard output read, the subject cleaned by CleanSubject. Errors:
// "git log failed: <cause>".
[[nodiscard]] model::Result<HeadCommit> lastCommit(const std::string& dir);

}  // namespace korvane::worker
