#pragma once

#include <cstdint>
#include <string_view>

#include "internal/model/time.h"

namespace korvane::db {

// Turns a stored time text into a time. One trailing "Z" is dropped, then the text must be,
// as a whole, a date "YYYY-MM-DD", optionally followed by a blank or "T" and "HH:MM", then
// optionally ":SS", an optional fraction "." and digits (beyond nine digits truncated) and,
// only after seconds, an optional offset "+HH:MM" or "-HH:MM". Without an offset, or with a
// zero one, the time is UTC; otherwise it carries that offset. Out-of-range fields or any
// other text give the zero time. Pure; never fails.
[[nodiscard]] model::Time ParseStoredTime(std::string_view text);

// An integer stored as a time: Unix seconds, or milliseconds when the value is greater than
// 1000000000000 or less than -1000000000000. Always UTC.
[[nodiscard]] model::Time TimeFromStoredInteger(std::int64_t value);

}  // namespace korvane::db
