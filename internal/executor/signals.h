#pragma once

#include <string>

namespace korvane::executor {

// The description of a signal number, as in "signal: <description>" ("killed",
// "segmentation fault"); "signal N" for a number without one.
[[nodiscard]] std::string SignalDescription(int signo);

}  // namespace korvane::executor
