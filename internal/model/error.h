#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::model {

// What kind of failure an error is. Callers act on the kind, never on the message: the status
// code a reply takes where no fixed text decides it, a metric's outcome, whether a job step is
// retried. kInternal is every failure that no other kind names (a failed statement, a value
// that cannot be read, a broken invariant).
enum class ErrorKind : std::uint8_t {
  kInternal,      // none of the kinds below
  kNotFound,      // no record for the key asked for
  kInvalidInput,  // the caller's input is refused; sending it again changes nothing
  kConflict,      // the record's state refuses the operation (deleted, already running)
  kUnavailable,   // a part the operation needs is down or refused it (database, registry)
  kTimedOut,      // the operation ran past its time limit
  kCancelled,     // the operation was stopped on purpose (shutdown, stop, lost claim)
};

// The kind's name in logs and metric labels: "internal", "not_found", "invalid_input",
// "conflict", "unavailable", "timed_out", "cancelled".
[[nodiscard]] constexpr std::string_view KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInternal:
      return "internal";
    case ErrorKind::kNotFound:
      return "not_found";
    case ErrorKind::kInvalidInput:
      return "invalid_input";
    case ErrorKind::kConflict:
      return "conflict";
    case ErrorKind::kUnavailable:
      return "unavailable";
    case ErrorKind::kTimedOut:
      return "timed_out";
    case ErrorKind::kCancelled:
      return "cancelled";
  }
  return "internal";
}

// The one error type of the code base. The message is the whole text, causes included; it is
// logged, stored and sent to clients as it stands.
struct Error {
  std::string message{};
  ErrorKind kind = ErrorKind::kInternal;

  // "context: cause text", the ": %w" convention; the cause's kind is kept.
  [[nodiscard]] static Error Wrap(std::string_view context, const Error& cause) {
    return Error{fmt::format("{}: {}", context, cause.message), cause.kind};
  }
  // The same message under another kind, for a caller that knows better what the failure means.
  [[nodiscard]] Error As(ErrorKind k) const& { return Error{message, k}; }
  [[nodiscard]] Error As(ErrorKind k) && { return Error{std::move(message), k}; }
  [[nodiscard]] bool Is(ErrorKind k) const { return kind == k; }
  [[nodiscard]] bool NotFound() const { return kind == ErrorKind::kNotFound; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}
[[nodiscard]] inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{std::move(message), kind});
}

}  // namespace korvane::model
