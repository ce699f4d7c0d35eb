#include "internal/db/time_parse.h"

#include <optional>

namespace korvane::db {
namespace {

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

std::optional<model::Time> parse(std::string_view text) {
  Scanner s(text);
  model::CivilTime c;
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
  return model::Time{
      .unix_seconds = model::CivilToUnix(c) - offset, .nanos = nanos, .offset_seconds = offset};
}

}  // namespace

model::Time ParseStoredTime(std::string_view text) {
  if (text.ends_with('Z')) text.remove_suffix(1);
  return parse(text).value_or(model::Time{});
}

model::Time TimeFromStoredInteger(std::int64_t value) {
  constexpr std::int64_t kMillisBeyond = 1'000'000'000'000;
  if (value <= kMillisBeyond && value >= -kMillisBeyond) {
    return model::Time{.unix_seconds = value, .nanos = 0, .offset_seconds = 0};
  }
  std::int64_t secs = value / 1000;
  std::int64_t millis = value % 1000;
  if (millis < 0) {  // floor, so that the nanoseconds stay non-negative
    millis += 1000;
    secs -= 1;
  }
  return model::Time{.unix_seconds = secs,
                     .nanos = static_cast<std::int32_t>(millis * 1'000'000),
                     .offset_seconds = 0};
}

}  // namespace korvane::db
