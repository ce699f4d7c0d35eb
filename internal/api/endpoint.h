#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane::api {

struct Reply;
struct Services;

// What routing took from one request for its handler.
struct Call {
  std::int64_t id = 0;       // the "{id}" of the path, when the pattern has one
  std::int64_t number = 0;   // the "{number}" of the path, when the pattern has one and not latest
  bool latest = false;       // the "{number}" piece was "latest"
  std::string_view query{};  // the raw query, without "?"
  std::string_view body{};   // the request body
  std::string_view file{};   // the rest of the path for a "{file}" pattern
  std::string_view if_none_match{};  // the request's If-None-Match field, for cached files
  // The user id the caller's token is bound to: the handler keeps to that user's records.
  // Empty for callers that may see every record.
  std::optional<std::string> user{};
  // The request's X-Hub-Signature-256 field, as sent (empty when absent).
  std::string_view signature{};
  // The webhook delivery's id (the first of kDeliveryHeaders present; empty when none).
  std::string_view delivery{};
  // The handler runs again for the same request, after its reply's retry_when fired.
  bool retried = false;
};

// The header of a signed webhook body.
inline constexpr std::string_view kSignatureHeader = "X-Hub-Signature-256";
// The headers that name a webhook delivery, one per Git host; a delivery sent again keeps
// its id.
inline constexpr std::string_view kDeliveryHeaders[] = {"X-GitHub-Delivery", "X-Gitea-Delivery",
                                                        "X-Gogs-Delivery"};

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
// after it either one literal piece (an action) or several pieces (a sub-resource), of
// which at most one is "{number}" (a deployment number: a base-10 signed 64-bit integer, or
// "latest"). A pattern without "{id}" may end in a "{file}" piece: the rest of the path after
// the text before it, one or more bytes of any pieces (a subtree of files). A path is matched
// in this order:
// 1. a pattern without "{id}" equal to the path: the row for the method, else 405
//    "Method not allowed";
// 2. a "{file}" pattern whose text before "{file}" starts the path and is shorter than it:
//    the row for the method, else 405 "Method not allowed";
// 3. the longest text before an "{id}" that starts the path: the next piece must be an
//    integer, else 400 "Invalid repo ID" whatever the method; a path ending there takes
//    the row for the method, else 405; a longer path is tried against the sub-resource
//    rows of the method, piece by piece and whole (a "{number}" piece that is neither a number
//    nor "latest" gets 400 "Invalid deployment number"); else it names an action (its next
//    piece): a POST row for that action takes the path, pieces after the action ignored,
//    and a row of another method only the path that ends with the action; else 400
//    "Invalid action" for POST and 405 for every other method;
// 4. else 404 "404 page not found".
// So a new row changes the answers on its own path only.
struct Endpoint {
  std::string_view method{};  // as sent: case matters
  std::string_view pattern{};
  HandlerFn handler = nullptr;  // null for kStream
  Pool pool = Pool::kRead;
  // The handler keeps to Call::user's records, so a token bound to a user may call it.
  bool per_user = false;
  // When set and false, routing passes over the row as if it were not in the table (a row
  // behind a setting that is off).
  bool (*enabled)() = nullptr;
};

// Every endpoint the server answers, in table order.
[[nodiscard]] std::span<const Endpoint> Endpoints();

}  // namespace korvane::api
