#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::model {

// What kind of failure an error is, where a caller acts on it: kNotFound when a store found no
// row for the key it was asked for, kOther for every other failure (the database unreachable, a
// failed statement, a value that cannot be read).
enum class ErrorKind : std::uint8_t { kOther, kNotFound };

// The one error type of the code base. The message is the whole text, causes included; it is
// logged, stored and sent to clients as it stands.
struct Error {
  std::string message{};
  ErrorKind kind = ErrorKind::kOther;

  // "context: cause text", the ": %w" convention; the cause's kind is kept.
  [[nodiscard]] static Error Wrap(std::string_view context, const Error& cause) {
    return Error{fmt::format("{}: {}", context, cause.message), cause.kind};
  }
  [[nodiscard]] bool NotFound() const { return kind == ErrorKind::kNotFound; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace korvane::model
