#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::model {

// An instant with nanosecond resolution together with the zone offset it is expressed in.
// The default value is the zero time, 0001-01-01T00:00:00Z.
struct Time {
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01 00:00:00 UTC

  std::int64_t unix_seconds = kZeroUnixSeconds;
  std::int32_t nanos = 0;           // 0 .. 999'999'999
  std::int32_t offset_seconds = 0;  // east of UTC

  // The current time in the process's local zone (its offset at this instant).
  [[nodiscard]] static Time Now();

  [[nodiscard]] bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  // Nanoseconds since the Unix epoch; saturates outside the 64-bit range.
  [[nodiscard]] std::int64_t UnixNanos() const;
  // Same instant, offset and all.
  friend bool operator==(const Time&, const Time&) = default;
};

// Civil date and time of day in the value's own offset.
struct CivilTime {
  std::int64_t year = 1;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
[[nodiscard]] CivilTime ToCivil(const Time& t);
// Unix seconds of a civil time read in UTC (no range checks: callers validate fields).
[[nodiscard]] std::int64_t CivilToUnix(const CivilTime& c);

// RFC 3339 as JSON shows it: 2024-03-05T14:07:09.25+01:00, Z for a zero offset.
[[nodiscard]] std::string FormatRFC3339(const Time& t);
// The same text appended to `out`.
void AppendRFC3339(std::string& out, const Time& t);

// The stored time form, both halves side by side so that what is written and what is read
// cannot drift apart.
//
// The form stored in the database: 2024-03-05 14:07:09.25+01:00, always a numeric offset.
[[nodiscard]] std::string FormatStored(const Time& t);

// Turns a stored time text into a time. One trailing "Z" is dropped, then the text must be,
// as a whole, a date "YYYY-MM-DD", optionally followed by a blank or "T" and "HH:MM", then
// optionally ":SS", an optional fraction "." and digits (beyond nine digits truncated) and,
// only after seconds, an optional offset "+HH:MM" or "-HH:MM". Without an offset, or with a
// zero one, the time is UTC; otherwise it carries that offset. Out-of-range fields or any
// other text give the zero time. Pure; never fails.
[[nodiscard]] Time ParseStoredTime(std::string_view text);

// An integer stored as a time: Unix seconds, or milliseconds when the value is greater than
// 1000000000000 or less than -1000000000000. Always UTC.
[[nodiscard]] Time TimeFromStoredInteger(std::int64_t value);

}  // namespace korvane::model
