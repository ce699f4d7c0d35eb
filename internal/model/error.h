#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::model {

// The one error type of the code base. The message is the whole text, causes included; it is
// logged, stored and sent to clients as it stands.
struct Error {
  std::string message{};

  // "context: cause text", the ": %w" convention.
  [[nodiscard]] static Error Wrap(std::string_view context, const Error& cause) {
    return Error{fmt::format("{}: {}", context, cause.message)};
  }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace korvane::model
