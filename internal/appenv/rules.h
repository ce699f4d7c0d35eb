#pragma once

// What an app's environment variables may be. Each refusal is one line naming the variable,
// sent as the 400 reply.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::appenv {

inline constexpr std::size_t kMaxNameBytes = 256;
inline constexpr std::size_t kMaxValueBytes = 64 * 1024;
inline constexpr std::size_t kMaxVariables = 500;
inline constexpr std::size_t kMaxAppBytes = std::size_t{1} << 20;  // names and values
// Secret values shorter than this are not replaced in output lines: too many words would
// turn into "***".
inline constexpr std::size_t kMinMaskedBytes = 6;

// `name` as the refusals show it: a JSON string literal, so any byte stays on one line.
[[nodiscard]] std::string QuotedName(std::string_view name);

// Why `name` cannot be a variable's name: not [A-Za-z_][A-Za-z0-9_]*, longer than
// kMaxNameBytes, or set by the platform itself (PORT, any name starting KORVANE_).
[[nodiscard]] std::optional<std::string> NameRefusal(std::string_view name);
// Why `value` cannot be the value of `name`: not UTF-8, holds a NUL byte, longer than
// kMaxValueBytes.
[[nodiscard]] std::optional<std::string> ValueRefusal(std::string_view name,
                                                      std::string_view value);
// Why an app cannot hold `count` variables taking `bytes` (names and values), `name` being one
// the change adds or grows.
[[nodiscard]] std::optional<std::string> TotalRefusal(std::string_view name, std::size_t count,
                                                      std::size_t bytes);

}  // namespace korvane::appenv
