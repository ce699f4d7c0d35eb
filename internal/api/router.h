#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/endpoint.h"
#include "internal/model/error.h"

namespace korvane::api {

// A reply body made in pieces while it is sent, for bodies too large to hold twice.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The body's length in bytes, known before the first piece.
  [[nodiscard]] virtual std::size_t Size() const = 0;
  // Appends the next bytes to `out`, about `max` of them (at least one unit of the body);
  // false once the body is complete.
  virtual bool Next(std::string& out, std::size_t max) = 0;
};

// One complete HTTP reply, built without a socket. The server adds Content-Length (except
// for 204) and the Connection header.
struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};  // in sending order
  std::string body{};
  bool close = false;                    // close the connection after this reply
  std::shared_ptr<BodySource> source{};  // when set, the body in place of `body`
  // Set by a handler that cannot answer yet without waiting for others: no reply. The server
  // calls it with a function to run (from any thread) once the handler may go on, waits for
  // that without holding a thread, then runs the handler again with Call::retried set.
  std::function<void(std::function<void()>)> retry_when{};

  [[nodiscard]] const std::string* Header(std::string_view name) const;
};

// Plain-text error reply: "Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options:
// nosniff", body `message` + "\n".
[[nodiscard]] Reply PlainError(std::string_view message, unsigned status);
// JSON reply: "Content-Type: application/json", body `json` + "\n".
[[nodiscard]] Reply JSONReply(std::string_view json, unsigned status = 200);
// The status code of a failure whose reply no fixed text decides, from its kind: 404
// kNotFound, 400 kInvalidInput, 409 kConflict, 500 every other kind.
[[nodiscard]] unsigned StatusFor(const model::Error& error);
// PlainError of the failure's message with StatusFor's code.
[[nodiscard]] Reply ErrorReply(const model::Error& error);

// Appends the bytes of `reply` as sent for a request of HTTP `version` (11 for 1.1): status
// line, the reply's headers in order, Content-Length (not for 1xx, 204, 304), then
// "Connection: close" (1.1) or "Connection: keep-alive" (1.0) when the connection's state
// must be told, unless the reply sets Connection itself; then the body, unless `head_only`.
// A reply with a `source` gets its Content-Length from it; its body is for the caller to send.
// Returns whether the connection stays open afterwards.
bool AppendReply(std::string& out, const Reply& reply, unsigned version, bool keep_alive,
                 bool head_only);

// Where a request goes: one of Endpoints() with what its handler needs, or the router's own
// answer (redirects, 400, 404, 405, OPTIONS "*").
struct Route {
  const Endpoint* endpoint = nullptr;  // null: answered by the router itself, see reply
  std::int64_t id = 0;                 // the parsed "{id}", when the pattern has one
  std::int64_t number = 0;             // the parsed "{number}", when the pattern has one
  bool latest = false;                 // the "{number}" piece was "latest"
  std::string query{};                 // the raw query, without "?"
  std::string file{};                  // the "{file}" rest of the path, when the pattern has one
  std::string name{};                  // the "{name}" piece, when the pattern has one
  Reply reply{};                       // the answer when endpoint is null
};

// Routes one request by method and request target (origin form "/p?q", absolute form
// "http://h/p", "*", or for CONNECT an authority). `version` is 10 for HTTP/1.0, 11 for
// HTTP/1.1. The target's path is percent-decoded, and a path that is not clean gets a 301
// to its clean form; then it is matched against the rows of Endpoints() whose gate is open
// in `gates` (see Endpoint). Pure function: no I/O, no shared state; safe on any input.
[[nodiscard]] Route RouteRequest(std::string_view method, std::string_view target, unsigned version,
                                 const Gates& gates);
// The same with every gate closed (the rows of settings that are off by default left out).
[[nodiscard]] Route RouteRequest(std::string_view method, std::string_view target,
                                 unsigned version);

// Lexical clean-up of a URL path: repeated slashes collapse, "." drops, ".." removes the
// segment before it, a leading "/" is added, a trailing slash is kept.
[[nodiscard]] std::string cleanPath(std::string_view path);
// The fourth "/"-separated piece of `path` as a base-10 signed 64-bit integer. Errors:
// "invalid path" with fewer than four pieces, or the parse error.
[[nodiscard]] model::Result<std::int64_t> extractRepoID(std::string_view path);
// The fifth "/"-separated piece of `path`, or empty text when there are fewer than five.
[[nodiscard]] std::string extractAction(std::string_view path);

}  // namespace korvane::api
