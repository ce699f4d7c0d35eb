/*
 * Validates settings of a deployed app before they are used: resource quantities, domain names and
 * health check paths. The functions hold no state and can be called in any order. ParseQuantity
 * returns a number or nothing, whereas the two Check functions work the other way round: an empty
 * result means accepted, and a string is the reason for refusal.
 */
#include "internal/k8s/app_rules.h"

#include <fmt/format.h>

#include <cmath>

namespace korvane::k8s {
namespace {

// Applied after scaling and inclusive: "1E" is exactly this value and passes, "2E" doesn't.
constexpr long double kMaxQuantity = 1e18L;
constexpr std::size_t kMaxQuantityText = 64;
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 253;
constexpr std::size_t kMaxPath = 1024;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A suffix as a power of ten and of 1024 (Ki = 1024^1), or nothing for one Kubernetes does not
// know.
struct Scale {
  int ten = 0;
  int binary = 0;
};
std::optional<Scale> suffixScale(std::string_view suffix) {
  struct Suffix {
    std::string_view text;
    Scale scale;
  };
  // Case matters: "m" is a thousandth and "M" a million. The empty suffix is listed so that a
  // plain number gets a scale of one.
  static constexpr Suffix kSuffixes[] = {
      {"", {0, 0}},   {"m", {-3, 0}}, {"k", {3, 0}},  {"M", {6, 0}},  {"G", {9, 0}},
      {"T", {12, 0}}, {"P", {15, 0}}, {"E", {18, 0}}, {"Ki", {0, 1}}, {"Mi", {0, 2}},
      {"Gi", {0, 3}}, {"Ti", {0, 4}}, {"Pi", {0, 5}}, {"Ei", {0, 6}},
  };
  for (const Suffix& s : kSuffixes) {
    if (s.text == suffix) return s.scale;
  }
  return std::nullopt;
}

// The digits of a number with at most one ".", at least one digit; how many bytes they take.
std::size_t numberLength(std::string_view text) {
  std::size_t i = 0;
  std::size_t digits = 0;
  bool dot = false;
  // "1.5Gi" gives 3. In "1.2.3" the second dot ends the number, and the ".3" left over is then
  // refused as an unknown suffix.
  for (; i < text.size(); ++i) {
    if (isDigit(text[i])) {
      ++digits;
    } else if (text[i] == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  return digits == 0 ? 0 : i;
}

bool isLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabel) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (const char c : label) {
    if (!((c >= 'a' && c <= 'z') || isDigit(c) || c == '-')) return false;
  }
  return true;
}

}  // namespace

std::optional<long double> ParseQuantity(std::string_view text) {
  if (text.empty() || text.size() > kMaxQuantityText) return std::nullopt;
  const std::size_t n = numberLength(text);
  // A sign isn't part of the number, so "-1" and "+1" are refused here, as is a lone ".".
  if (n == 0) return std::nullopt;
  const std::string_view suffix = text.substr(n);
  Scale scale;
  if (suffix.size() > 1 && (suffix[0] == 'e' || suffix[0] == 'E')) {
    std::string_view exponent = suffix.substr(1);
    const bool negative = exponent[0] == '-';
    if (exponent[0] == '-' || exponent[0] == '+') exponent.remove_prefix(1);
    // "1e+" has no digits left, and three digits at most keep std::stoi within range.
    if (exponent.empty() || exponent.size() > 3) return std::nullopt;
    for (const char c : exponent) {
      if (!isDigit(c)) return std::nullopt;
    }
    const int power = std::stoi(std::string(exponent));
    scale.ten = negative ? -power : power;
  } else if (std::optional<Scale> known = suffixScale(suffix)) {
    scale = *known;
  } else {
    return std::nullopt;
  }
  // One decimal conversion, so that equal quantities in different forms ("0.5", "500m") give
  // the same value; the binary scale is exact.
  const std::string decimal = fmt::format("{}e{}", text.substr(0, n), scale.ten);
  // "1.5Gi" becomes "1.5e0" times 2^30, which is 1610612736; "500m" becomes "500e-3", which is
  // 0.5.
  const long double value = std::ldexp(std::strtold(decimal.c_str(), nullptr), 10 * scale.binary);
  if (!std::isfinite(value) || value > kMaxQuantity) return std::nullopt;
  return value;
}

std::optional<std::string> CheckDomain(std::string_view name, bool allow_wildcard) {
  const auto refused = [name](std::string_view why) {
    return fmt::format("domain {} is not a valid host name: {}", name, why);
  };
  if (name.empty()) return std::string("domain must not be empty");
  if (name.size() > kMaxName) return refused("longer than 253 bytes");
  if (name.back() == '.') return refused("trailing dot");
  std::string_view rest = name;
  if (rest.starts_with("*.")) {
    if (!allow_wildcard) return refused("wildcards need ALLOW_WILDCARD_DOMAINS=on");
    // Only a leading "*." is taken off; a star elsewhere fails the label test below.
    rest.remove_prefix(2);
  }
  std::size_t labels = 0;
  bool numeric = true;
  while (true) {
    const std::size_t dot = rest.find('.');
    // Without a further dot this takes the whole rest. Two dots in a row give an empty label,
    // which isLabel refuses.
    const std::string_view label = rest.substr(0, dot);
    // Tested before isLabel, which would refuse it too, to give the more exact reason.
    if (label.size() > kMaxLabel) return refused("a label is longer than 63 bytes");
    if (!isLabel(label)) {
      return refused("labels are a-z, 0-9 and \"-\", not at either end");
    }
    numeric = numeric && label.find_first_not_of("0123456789") == std::string_view::npos;
    ++labels;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // "localhost" is refused, while "*.example" passes with its single label after the star.
  if (labels < 2 && !name.starts_with("*.")) return refused("at least two labels");
  if (numeric) return refused("an IP address");
  return std::nullopt;
}

bool IsUnder(std::string_view name, std::string_view base) {
  if (base.empty()) return false;
  if (name == base) return true;
  // The byte before the ending must be a dot: "a.example.com" is under "example.com",
  // "badexample.com" isn't. The size test comes first so that the index can't wrap below zero.
  return name.size() > base.size() && name.ends_with(base) &&
         name[name.size() - base.size() - 1] == '.';
}

std::optional<std::string> CheckHealthPath(std::string_view path) {
  if (!path.starts_with('/')) return std::string("health path must start with \"/\"");
  if (path.size() > kMaxPath) return std::string("health path is longer than 1024 bytes");
  for (const char c : path) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters;
    // as unsigned values they are accepted.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) {
      return std::string("health path must hold no spaces or control characters");
    }
  }
  return std::nullopt;
}

}  // namespace korvane::k8s
