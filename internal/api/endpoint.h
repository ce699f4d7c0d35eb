#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace korvane::api {

struct Reply;
struct Services;

// What routing took from one request for its handler.
struct Call {
  std::int64_t id = 0;       // the "{id}" of the path, when the pattern has one
  std::string_view query{};  // the raw query, without "?"
  std::string_view body{};   // the request body
};

// A handler: plain function, request in, reply out; no socket.
using HandlerFn = Reply (*)(const Services&, const Call&);

// Where the server runs an endpoint's handler.
enum class Pool {
  kRead,    // the read pool: store reads only
  kWrite,   // the blocking pool: store writes, request decoding
  kInline,  // on the I/O thread: no store, no blocking
  kStream,  // no handler: the connection becomes an event stream
};

// Endpoint::method that matches every method.
inline constexpr std::string_view kAnyMethod = "*";

// One endpoint: a method (or kAnyMethod) on a path pattern. A pattern is literal
// "/"-separated pieces, with at most one "{id}" piece (a base-10 signed 64-bit integer) and
// at most one literal piece after it (an action). Under a pattern with "{id}":
// - a path that starts with the pieces before "{id}" but whose next piece is no integer
//   is answered 400 "Invalid repo ID", whatever the method;
// - a path ending at "{id}" takes the rows ending there; no row for the method: 405;
// - a longer path is an action: no action row for the method: 405, no row for the
//   piece after "{id}": 400 "Invalid action"; pieces after the action are ignored.
// Other patterns match the path exactly; a matching path with no row for the method: 405
// "Method not allowed". Nothing matches: 404 "404 page not found".
struct Endpoint {
  std::string_view method{};  // as sent: case matters
  std::string_view pattern{};
  HandlerFn handler = nullptr;  // null for kStream
  Pool pool = Pool::kRead;
};

// Every endpoint the server answers, in table order.
[[nodiscard]] std::span<const Endpoint> Endpoints();

}  // namespace korvane::api
