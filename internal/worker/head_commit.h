#pragma once

#include <string>
#include <string_view>

#include "internal/model/error.h"

namespace korvane::worker {

// The commit a clone has checked out.
struct HeadCommit {
  std::string hash;     // 40 lower-case hex digits
  std::string subject;  // the message's first paragraph on one line, at most kMaxSubject bytes
};

inline constexpr std::size_t kMaxSubject = 500;

// Reads the checked-out commit of the clone at `dir` from its .git alone (HEAD, loose and
// packed refs, loose objects and pack files, deltas included), without running git. Errors
// say what could not be read; callers that only show the commit treat any as "unknown".
[[nodiscard]] model::Result<HeadCommit> ReadHeadCommit(const std::string& dir);

// `subject` as it can be stored and shown: every byte that is not part of valid UTF-8 and
// every control character but the tab replaced by U+FFFD, cut to at most kMaxSubject bytes
// at a character's start.
[[nodiscard]] std::string CleanSubject(std::string_view subject);

}  // namespace korvane::worker
