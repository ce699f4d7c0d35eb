#pragma once

#include <chrono>
#include <cstdint>

#include "internal/model/time.h"

namespace korvane::reconciler {

// Age of a record, saturating rather than overflowing for absurd stored times.
[[nodiscard]] inline std::chrono::nanoseconds ageOf(const model::Time& now,
                                                    const model::Time& then) {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now.UnixNanos(), then.UnixNanos(), &age)) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(age);
}

}  // namespace korvane::reconciler
