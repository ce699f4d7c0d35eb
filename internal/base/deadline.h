#pragma once

#include <chrono>
#include <optional>

namespace korvane::base {

using SteadyClock = std::chrono::steady_clock;

// `from` plus `interval`, or nothing when the sum (or the interval in the clock's ticks) lies
// outside the clock's range; a deadline that wrapped around would lie in the past and end
// every wait at once.
[[nodiscard]] std::optional<SteadyClock::time_point> Later(SteadyClock::time_point from,
                                                           std::chrono::nanoseconds interval);
[[nodiscard]] std::optional<SteadyClock::time_point> Later(SteadyClock::time_point from,
                                                           std::chrono::seconds interval);

}  // namespace korvane::base
