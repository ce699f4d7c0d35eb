#pragma once

#include <string>

namespace korvane::base {

// How a number the system has no description for is written.
enum class UnknownErrno {
  kErrnoN,        // "errno N"
  kUnknownError,  // "unknown error N"
};

// The system's description of errno value `errnum` with a lower-case first letter
// ("permission denied"), as it appears inside our error texts. Not translated: the same text
// whatever the locale.
[[nodiscard]] std::string ErrnoText(int errnum, UnknownErrno unknown = UnknownErrno::kErrnoN);

}  // namespace korvane::base
