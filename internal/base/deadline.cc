/*
 * Adds an interval to a steady-clock time with checked integer arithmetic. The seconds form first
 * converts to nanoseconds and then hands over to the nanoseconds form, so either step can end in
 * nothing.
 */
#include "internal/base/deadline.h"

#include <type_traits>

namespace korvane::base {

std::optional<SteadyClock::time_point> Later(SteadyClock::time_point from,
                                             std::chrono::nanoseconds interval) {
  // The raw tick counts are added below, which is right only while one clock tick is one
  // nanosecond.
  static_assert(std::is_same_v<SteadyClock::duration, std::chrono::nanoseconds>);
  SteadyClock::rep end = 0;
  if (__builtin_add_overflow(from.time_since_epoch().count(), interval.count(), &end)) {
    return std::nullopt;
  }
  return SteadyClock::time_point(SteadyClock::duration(end));
}

std::optional<SteadyClock::time_point> Later(SteadyClock::time_point from,
                                             std::chrono::seconds interval) {
  std::chrono::nanoseconds::rep nanos = 0;
  if (__builtin_mul_overflow(interval.count(), std::chrono::nanoseconds::rep{1'000'000'000},
                             &nanos)) {
    return std::nullopt;
  }
  return Later(from, std::chrono::nanoseconds(nanos));
}

}  // namespace korvane::base
