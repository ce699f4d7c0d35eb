#pragma once

#include <cstdint>
#include <string>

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
// The form stored in the database: 2024-03-05 14:07:09.25+01:00, always a numeric offset.
[[nodiscard]] std::string FormatStored(const Time& t);

}  // namespace korvane::model
