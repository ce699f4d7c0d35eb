#pragma once

#include <string>

namespace korvane::db {

// The operating system's description of errno value `errnum`, with a lower-case first letter
// ("no such file or directory"), as it appears inside our error texts; a number without one
// is "unknown error N".
[[nodiscard]] std::string OSErrorText(int errnum);

}  // namespace korvane::db
