#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/auth/rule.h"

namespace korvane::api {

struct Reply;
struct Services;

// One header field of a request.
struct HeaderField {
  std::string_view name{};
  std::string_view value{};
};

// What routing took from one request for its handler.
struct Call {
  std::int64_t id = 0;       // the "{id}" of the path, when the pattern has one
  std::int64_t number = 0;   // the "{number}" of the path, when the pattern has one and not latest
  bool latest = false;       // the "{number}" piece was "latest"
  std::string_view query{};  // the raw query, without "?"
  std::string_view body{};   // the request body
  std::string_view file{};   // the rest of the path for a "{file}" pattern
  std::string_view name{};   // the "{name}" piece of the path, when the pattern has one
  // The user id the caller's token is bound to: the handler keeps to that user's records.
  // Empty for callers that may see every record.
  std::optional<std::string> user{};
  // The request's header fields, in the order sent.
  std::span<const HeaderField> headers{};
  // The handler runs again for the same request, after its reply's retry_when fired.
  bool retried = false;

  // The value of the first header field named `name` (letter case ignored); nothing when the
  // request has none.
  [[nodiscard]] std::optional<std::string_view> Header(std::string_view name) const;
};

// A handler: plain function, request in, reply out; no socket.
using HandlerFn = Reply (*)(const Services&, const Call&);

// Where the server runs an endpoint's handler.
enum class Pool {
  kRead,    // the read pool: store reads only
  kWrite,   // the blocking pool: store writes, request decoding
  kInline,  // on the I/O thread: no store, no blocking
  kStream,  // no handler: the connection becomes the event stream Endpoint::stream names
};

// The event stream a kStream row serves.
enum class Stream {
  kNone,
  kBus,         // the bus's live events, not resumable
  kEvents,      // every event from the ring, resumable
  kRepoLog,     // one repository's log and events from the ring, resumable
  kPreviewLog,  // one preview environment's, the same way
};

// When the server serves a row.
enum class Gate {
  kAlways,
  kDeployActions,  // with CLUSTER_LIFECYCLE=on only
};

// The gates a server serves the rows of, chosen once when it starts.
struct Gates {
  bool deploy_actions = false;
  [[nodiscard]] bool Open(Gate gate) const {
    return gate == Gate::kAlways || (gate == Gate::kDeployActions && deploy_actions);
  }
};

// Endpoint::method that matches every method.
inline constexpr std::string_view kAnyMethod = auth::kAnyMethod;

// One endpoint: a method (or kAnyMethod) on a path pattern. A pattern is literal
// "/"-separated pieces, with at most one "{id}" piece (a base-10 signed 64-bit integer) and
// after it either one literal piece (an action) or several pieces (a sub-resource), of
// which at most one is "{number}" (a deployment number: a base-10 signed 64-bit integer, or
// "latest") and at most one "{name}" (any one non-empty piece, percent-decoded). A pattern without
// "{id}" may end in a "{file}" piece: the rest of the path after the text before it, one or more
// bytes of any pieces (a subtree of files). A path is matched in this order:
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
// So a new row changes the answers on its own path only. A HEAD request matches a GET row
// (see Endpoint::head) as it would a HEAD row.
struct Endpoint {
  std::string_view method{};  // as sent: case matters
  std::string_view pattern{};
  HandlerFn handler = nullptr;  // null for kStream
  Pool pool = Pool::kRead;
  // Who may call it when tokens are configured (internal/auth).
  auth::Guard access = auth::Guard::kAdmin;
  // The handler keeps to Call::user's records, so a token bound to a user may call it.
  bool tenant_scoped = false;
  Stream stream = Stream::kNone;  // for kStream
  // A liveness probe: its handler's reply depends on nothing of the request or the store, so
  // the server formats it once and sends it ahead of routing to a keep-alive HTTP/1.1
  // request whose target is the pattern exactly. At most one row.
  bool probe = false;
  // Answered on a builder instance too (INSTANCE_ROLE=builder), which serves no other row.
  bool builder = false;
  // Routing passes over the row as if it were not in the table unless its gate is open (a
  // row behind a setting that is off).
  Gate gate = Gate::kAlways;
  // A GET row that is no stream answers HEAD too: the same status and header fields, no body.
  // Off where HEAD keeps its "Method not allowed".
  bool head = true;
};

// Every endpoint the server answers, in table order.
[[nodiscard]] std::span<const Endpoint> Endpoints();
// What the access check knows of each row of Endpoints(), in the same order.
[[nodiscard]] std::span<const auth::Rule> AccessRules();
// The access rule of `row`, a row of Endpoints().
[[nodiscard]] const auth::Rule& AccessRule(const Endpoint& row);
// The probe row, or null when the table has none.
[[nodiscard]] const Endpoint* ProbeRow();
// Whether the path of `target` is a row a builder instance answers (`builder`).
[[nodiscard]] bool ServedOnBuilders(std::string_view target);

}  // namespace korvane::api
