#pragma once

// The one table of settings: Load reads the environment by it, --help lists it, the secret
// rows leave the environment after start, and a test holds README.md's Settings table to it.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "internal/config/config.h"

namespace korvane::config {

// The Config member a setting fills; its type decides how the text is read: std::string as
// it stands, std::int64_t as a signed 64-bit decimal ("+"/"-" then digits only), seconds the
// same as whole seconds, nanoseconds as whole seconds whose nanoseconds fit 64 bits, bool true
// for the exact text "on".
using Field =
    std::variant<std::string Config::*, std::int64_t Config::*, std::chrono::seconds Config::*,
                 std::chrono::nanoseconds Config::*, bool Config::*>;

inline constexpr std::int64_t kNoMinimum = std::numeric_limits<std::int64_t>::min();

// One environment variable. An unset or empty variable, a number that does not parse or one
// below `minimum` gives the default: `value`, read as the variable would be, or when that is
// empty and `computed` is set, the text `computed` returns at Load.
struct Setting {
  std::string_view name{};
  Field field{};
  std::string_view value{};
  std::string (*computed)() = nullptr;
  std::int64_t minimum = kNoMinimum;  // numbers only
  // The default as --help shows it, where it is not `value` itself ("unset", "on", ...).
  std::string_view shown{};
  // The default as README.md writes it, where its typography differs from `shown`.
  std::string_view documented{};
  std::string_view meaning{};  // --help's text
  bool secret = false;         // removed from the environment once read (scrubSecrets)

  // The default as --help shows it.
  [[nodiscard]] constexpr std::string_view Shown() const { return shown.empty() ? value : shown; }
  // The default as README.md writes it (without its code quotes).
  [[nodiscard]] constexpr std::string_view Documented() const {
    return documented.empty() ? Shown() : documented;
  }
};

// Every setting, in the order --help lists them.
[[nodiscard]] std::span<const Setting> Settings();

namespace detail {

constexpr std::size_t decimalLength(std::int64_t n) {
  std::size_t length = n <= 0 ? 1 : 0;
  for (; n != 0; n /= 10) ++length;
  return length;
}

template <std::int64_t N>
struct Decimal {
  static constexpr std::array<char, decimalLength(N)> kDigits = [] {
    std::array<char, decimalLength(N)> out{};
    std::int64_t n = N;
    std::size_t at = out.size();
    if (n == 0) out[0] = '0';
    for (; n != 0; n /= 10) out[--at] = static_cast<char>('0' + (n < 0 ? -(n % 10) : n % 10));
    if (N < 0) out[0] = '-';
    return out;
  }();
};

}  // namespace detail

// N in decimal, as a constant text: a row's default from a named constant other modules use.
template <std::int64_t N>
inline constexpr std::string_view kDecimalText{detail::Decimal<N>::kDigits.data(),
                                               detail::Decimal<N>::kDigits.size()};

}  // namespace korvane::config
