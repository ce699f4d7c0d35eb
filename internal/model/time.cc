#include "internal/model/time.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>
#include <optional>

namespace korvane::model {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// "HH:MM" of an offset, with its sign.
std::string formatOffset(std::int32_t offset_seconds) {
  const char sign = offset_seconds < 0 ? '-' : '+';
  const std::int32_t minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  return fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

std::string format(const Time& t, char separator, bool zulu) {
  // The lines of one read of a command's output share their time: the last text made on
  // this thread is kept for the next call with the same arguments.
  struct Last {
    Time t{};
    char separator = 0;
    bool zulu = false;
    std::string text{};
  };
  thread_local Last last;
  if (last.separator == separator && last.zulu == zulu && last.t == t) return last.text;
  const CivilTime c = ToCivil(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                separator, c.hour, c.minute, c.second);
  if (t.nanos != 0) {
    std::string frac = fmt::format("{:09}", t.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (zulu && t.offset_seconds == 0) {
    out += 'Z';
  } else {
    out += formatOffset(t.offset_seconds);
  }
  last = Last{.t = t, .separator = separator, .zulu = zulu, .text = out};
  return out;
}

// `value` (0 to 10^digits - 1) in `digits` decimal digits, zero-padded, at `at`.
void putDigits(char* at, std::int64_t value, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// The local zone's offset at `secs`. localtime_r takes the zone lock and walks the zone's
// transitions, so each thread keeps its answer for the rest of that second: an offset that
// changes (daylight saving time) is seen from the first second it applies. A tzset() that
// switched the zone shows in its names or standard offset, which are part of the key.
std::int32_t localOffset(std::time_t secs) {
  struct Cached {
    bool valid = false;
    std::time_t secs = 0;
    const char* names[2] = {nullptr, nullptr};
    long standard = 0;
    std::int32_t offset = 0;
  };
  thread_local Cached cached;
  if (cached.valid && cached.secs == secs && cached.names[0] == ::tzname[0] &&
      cached.names[1] == ::tzname[1] && cached.standard == ::timezone) {
    return cached.offset;
  }
  std::tm local{};
  ::localtime_r(&secs, &local);
  // Read after the call: the first one loads the zone and sets these.
  cached = Cached{.valid = true,
                  .secs = secs,
                  .names = {::tzname[0], ::tzname[1]},
                  .standard = ::timezone,
                  .offset = static_cast<std::int32_t>(local.tm_gmtoff)};
  return cached.offset;
}

// A cursor over the text that reads fixed-width fields.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }
  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  // Exactly `width` decimal digits.
  std::optional<int> Digits(int width) {
    if (text_.size() - pos_ < static_cast<std::size_t>(width)) return std::nullopt;
    int value = 0;
    for (int i = 0; i < width; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += width;
    return value;
  }
  // One or more digits read as a fraction of a second, in nanoseconds.
  std::optional<std::int32_t> Fraction() {
    std::int32_t nanos = 0;
    int count = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (count < 9) nanos = nanos * 10 + (text_[pos_] - '0');
      ++count;
      ++pos_;
    }
    if (count == 0) return std::nullopt;
    for (int i = count; i < 9; ++i) nanos *= 10;
    return nanos;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

std::optional<Time> parse(std::string_view text) {
  Scanner s(text);
  CivilTime c;
  std::int32_t nanos = 0;
  std::int32_t offset = 0;

  const auto year = s.Digits(4);
  if (!year || !s.Take('-')) return std::nullopt;
  const auto month = s.Digits(2);
  if (!month || !s.Take('-')) return std::nullopt;
  const auto day = s.Digits(2);
  if (!day) return std::nullopt;
  c.year = *year;
  c.month = *month;
  c.day = *day;
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > daysInMonth(c.year, c.month)) {
    return std::nullopt;
  }
  if (!s.AtEnd()) {
    if (!s.Take(' ') && !s.Take('T')) return std::nullopt;
    const auto hour = s.Digits(2);
    if (!hour || !s.Take(':')) return std::nullopt;
    const auto minute = s.Digits(2);
    if (!minute) return std::nullopt;
    c.hour = *hour;
    c.minute = *minute;
    if (!s.AtEnd()) {  // seconds are required before a fraction or an offset
      if (!s.Take(':')) return std::nullopt;
      const auto second = s.Digits(2);
      if (!second) return std::nullopt;
      c.second = *second;
      if (s.Take('.')) {
        const auto frac = s.Fraction();
        if (!frac) return std::nullopt;
        nanos = *frac;
      }
      if (!s.AtEnd()) {
        const bool negative = s.Peek('-');
        if (!s.Take('+') && !s.Take('-')) return std::nullopt;
        const auto oh = s.Digits(2);
        if (!oh || !s.Take(':')) return std::nullopt;
        const auto om = s.Digits(2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        offset = (*oh * 3600 + *om * 60) * (negative ? -1 : 1);
      }
    }
    if (c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
  }
  if (!s.AtEnd()) return std::nullopt;
  // The civil fields are in the text's own offset; the instant is that minus the offset.
  return Time{.unix_seconds = CivilToUnix(c) - offset, .nanos = nanos, .offset_seconds = offset};
}

}  // namespace

Time Time::Now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return Time{.unix_seconds = ts.tv_sec,
              .nanos = static_cast<std::int32_t>(ts.tv_nsec),
              .offset_seconds = localOffset(ts.tv_sec)};
}

std::int64_t Time::UnixNanos() const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (unix_seconds > kMax / 1'000'000'000 - 1) return kMax;
  if (unix_seconds < kMin / 1'000'000'000 + 1) return kMin;
  return unix_seconds * 1'000'000'000 + nanos;
}

CivilTime ToCivil(const Time& t) {
  const std::int64_t local = t.unix_seconds + t.offset_seconds;
  const std::int64_t days = floorDiv(local, 86400);
  const std::int64_t secs = local - days * 86400;
  // Inverse of daysFromCivil.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilTime{.year = yoe + era * 400 + (m <= 2),
                   .month = m,
                   .day = d,
                   .hour = static_cast<int>(secs / 3600),
                   .minute = static_cast<int>(secs / 60 % 60),
                   .second = static_cast<int>(secs % 60)};
}

std::int64_t CivilToUnix(const CivilTime& c) {
  return daysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

std::string FormatRFC3339(const Time& t) { return format(t, 'T', true); }

void AppendRFC3339(std::string& out, const Time& t) {
  const CivilTime c = ToCivil(t);
  const std::int32_t offset_minutes =
      (t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds) / 60;
  if (c.year < 0 || c.year > 9999 || t.nanos < 0 || t.nanos > 999'999'999 ||
      offset_minutes / 60 > 99) {
    out += format(t, 'T', true);  // outside the fixed-width form
    return;
  }
  // "YYYY-MM-DDTHH:MM:SS" ".nnnnnnnnn" "+HH:MM"
  char buf[19 + 10 + 6];
  putDigits(buf, c.year, 4);
  buf[4] = '-';
  putDigits(buf + 5, c.month, 2);
  buf[7] = '-';
  putDigits(buf + 8, c.day, 2);
  buf[10] = 'T';
  putDigits(buf + 11, c.hour, 2);
  buf[13] = ':';
  putDigits(buf + 14, c.minute, 2);
  buf[16] = ':';
  putDigits(buf + 17, c.second, 2);
  std::size_t n = 19;
  if (t.nanos != 0) {
    buf[n] = '.';
    putDigits(buf + n + 1, t.nanos, 9);
    n += 10;
    while (buf[n - 1] == '0') --n;  // trailing zeros dropped
  }
  if (t.offset_seconds == 0) {
    buf[n++] = 'Z';
  } else {
    buf[n] = t.offset_seconds < 0 ? '-' : '+';
    putDigits(buf + n + 1, offset_minutes / 60, 2);
    buf[n + 3] = ':';
    putDigits(buf + n + 4, offset_minutes % 60, 2);
    n += 6;
  }
  out.append(buf, n);
}

std::string FormatStored(const Time& t) { return format(t, ' ', false); }

Time ParseStoredTime(std::string_view text) {
  if (text.ends_with('Z')) text.remove_suffix(1);
  return parse(text).value_or(Time{});
}

Time TimeFromStoredInteger(std::int64_t value) {
  constexpr std::int64_t kMillisBeyond = 1'000'000'000'000;
  if (value <= kMillisBeyond && value >= -kMillisBeyond) {
    return Time{.unix_seconds = value, .nanos = 0, .offset_seconds = 0};
  }
  std::int64_t secs = value / 1000;
  std::int64_t millis = value % 1000;
  if (millis < 0) {  // floor, so that the nanoseconds stay non-negative
    millis += 1000;
    secs -= 1;
  }
  return Time{.unix_seconds = secs,
              .nanos = static_cast<std::int32_t>(millis * 1'000'000),
              .offset_seconds = 0};
}

}  // namespace korvane::model
