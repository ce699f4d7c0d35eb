#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "internal/api/metrics_endpoint.h"
#include "internal/api/previews.h"
#include "internal/api/repos.h"
#include "internal/api/server.h"

namespace korvane::api {
namespace {

// A large reply body goes out in pieces of about this size.
constexpr std::size_t kBodyPiece = 256 << 10;

// Transfer-Encoding is acceptable only as a final "chunked", the one coding this server
// reads; any other (identity, gzip, ...) would leave the body's end unknown, and what
// follows the header would be taken for the next request.
bool framingAcceptable(const http::fields& header) {
  auto [first, last] = header.equal_range(http::field::transfer_encoding);
  if (first == last) return true;
  std::string_view final_coding;
  for (auto it = first; it != last; ++it) {
    for (const auto& coding : http::token_list(it->value())) final_coding = coding;
  }
  return beast::iequals(final_coding, "chunked");
}

// The access decision for a routed request (see auth::Check).
template <class Request>
auth::Verdict checkAccess(const auth::Access& access, const Request& req, const Route& route,
                          const Gates& gates) {
  const auto field = [&req](auto name) {
    auto it = req.find(name);
    return it == req.end() ? std::string_view{} : std::string_view(it->value());
  };
  const std::string_view target = req.target();
  const bool stream = route.endpoint != nullptr && route.endpoint->pool == Pool::kStream;
  const std::string access_token = stream ? queryValue(route.query, "access_token") : "";
  const auth::Request request{
      .method = req.method_string(),
      .path = target.substr(0, target.find('?')),
      .authorization = field(http::field::authorization),
      .access_token = access_token,
      .origin = field(http::field::origin),
      .has_origin = req.find(http::field::origin) != req.end(),
      .sec_fetch_site = field(std::string_view("Sec-Fetch-Site")),
      .host = field(http::field::host),
      .request_method = field(http::field::access_control_request_method),
  };
  const auto rule = [](const Endpoint* row) {
    return row == nullptr ? nullptr : &AccessRule(*row);
  };
  return auth::Check(access, request, rule(route.endpoint), AccessRules(),
                     [&](std::string_view method) -> const auth::Rule* {
                       return rule(RouteRequest(method, target, req.version(), gates).endpoint);
                     });
}

// True when a browser made the request under a Host the server does not answer to: the
// access check refuses it, on every path.
template <class Request>
bool refusedHost(const auth::Access& access, const Request& req) {
  if (req.find(http::field::origin) == req.end() &&
      req.find(std::string_view("Sec-Fetch-Site")) == req.end()) {
    return false;
  }
  const auto host = req.find(http::field::host);
  return !access.HostAllowed(host == req.end() ? std::string_view()
                                               : std::string_view(host->value()));
}

// The answer to a request the access check refused or answered (a preflight).
Reply verdictReply(auth::Verdict& verdict) {
  Reply reply =
      verdict.status == 204 ? Reply{.status = 204} : PlainError(verdict.message, verdict.status);
  for (auto& header : verdict.headers) reply.headers.push_back(std::move(header));
  return reply;
}

// The reply to a request that could not be read, or nothing when the connection just ended.
std::optional<Reply> readFailureReply(const error_code& ec) {
  if (ec == http::error::header_limit) {
    return PlainError("431 Request Header Fields Too Large", 431);
  }
  if (ec == http::error::body_limit) return PlainError("413 Request Entity Too Large", 413);
  if (ec == http::error::end_of_stream || ec == net::error::eof ||
      ec == net::error::operation_aborted || ec == net::error::connection_reset ||
      ec == http::error::partial_message || ec.category() == net::error::get_system_category()) {
    return std::nullopt;
  }
  return PlainError("400 Bad Request", 400);
}

}  // namespace

net::awaitable<Reply> Server::runHandler(const Route& route, std::string body,
                                         std::optional<std::string> user,
                                         std::span<const HeaderField> headers) {
  // Store calls block on the disk: run them on a pool, resume on this connection's context.
  const Endpoint& endpoint = *route.endpoint;
  Call call{.id = route.id,
            .number = route.number,
            .latest = route.latest,
            .query = route.query,
            .body = body,
            .file = route.file,
            .name = route.name,
            .user = std::move(user),
            .headers = headers};
  if (endpoint.pool == Pool::kInline) co_return endpoint.handler(*services, call);
  const auto handle = [&]() -> Reply { return endpoint.handler(*services, call); };
  Reply reply;
  if (endpoint.pool == Pool::kRead) {
    reply = co_await onPool(reads, handle);
  } else {
    reply = co_await onPool(blocking, handle);
  }
  while (reply.retry_when) {
    // Waits on this connection's executor, which runs one handler at a time: the cancel is
    // posted there, so it comes after the wait has begun even when it is posted at once.
    auto ready = std::make_shared<net::steady_timer>(co_await net::this_coro::executor,
                                                     net::steady_timer::time_point::max());
    reply.retry_when([ready] { net::post(ready->get_executor(), [ready] { ready->cancel(); }); });
    (void)co_await ready->async_wait(kNoThrow);
    call.retried = true;
    if (endpoint.pool == Pool::kRead) {
      reply = co_await onPool(reads, handle);
    } else {
      reply = co_await onPool(blocking, handle);
    }
  }
  co_return reply;
}

// Checks a request for one of the ring's streams before any stream header goes out: its
// query, and that the repository exists (a store read, on the read pool). Sets `plan` and
// returns nothing to send when the stream may start; else the reply to send instead.
net::awaitable<Reply> Server::planRingStream(const Route& route, const http::fields& header,
                                             std::shared_ptr<const EventStreamPlan>& plan) {
  const auto found = header.find("Last-Event-ID");
  const std::string_view last_id =
      found == header.end() ? std::string_view() : std::string_view(found->value());
  const bool preview = route.endpoint->stream == Stream::kPreviewLog;
  std::int64_t key = route.id;
  if (preview) {
    // A preview's stream is its key's, found through its repository (previews.h).
    const Call call{.id = route.id, .name = route.name};
    Reply refused = co_await onPool(reads, [&]() -> Reply {
      std::optional<Reply> none = PreviewStreamKey(*services, call, key);
      return none ? std::move(*none) : Reply{.status = 0};
    });
    if (refused.status != 0) co_return refused;
  }
  model::Result<EventStreamPlan> planned =
      PlanEventStream(preview ? Stream::kRepoLog : route.endpoint->stream, key, route.query,
                      found == header.end() ? nullptr : &last_id);
  if (!planned) co_return PlainError(planned.error().message, 400);
  if (preview) planned->filter.types.emplace_back(kPreviewUpdated);
  if (route.endpoint->stream == Stream::kRepoLog) {
    const Call call{.id = route.id};
    Reply repo = co_await onPool(reads, [&]() -> Reply { return getRepo(*services, call); });
    if (repo.status != 200) co_return repo;
  }
  plan = std::make_shared<const EventStreamPlan>(std::move(*planned));
  co_return Reply{};
}

// Sends `reply` (its header in `out`, which is empty on entry and on return), a streamed
// body in pieces. False when a write failed.
net::awaitable<bool> Server::writeReply(Conn& conn, const Reply& reply, std::string& out) {
  bool more = reply.source != nullptr;
  bool ok = true;
  for (;;) {
    if (more && out.size() < kBodyPiece) more = reply.source->Next(out, kBodyPiece - out.size());
    auto [wec, wn] = co_await net::async_write(conn.socket, net::buffer(out), kNoThrow);
    out.clear();
    if (wec) {
      ok = false;
      break;
    }
    if (!more) break;
  }
  if (out.capacity() > 64 * 1024) {
    std::string().swap(out);  // a large reply's storage is not kept for the connection's life
  }
  co_return ok;
}

// Reads and answers one request; `out` is empty on entry and on return.
net::awaitable<Served> Server::serveOne(Conn& conn, beast::flat_buffer& buffer, std::string& out) {
  RequestParser parser;
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(kMaxBodyBytes);
  // A request whose header is still arriving is not handled yet: Shutdown may cut it off,
  // so a client that stalls half-way through a request line cannot hold the stop for ever.
  conn.reading = true;
  if (conn.closing) co_return Served{};
  // Header and body must be in within the request time limit, from their first byte.
  conn.expireAfter(limits.request_timeout);
  auto [hec, hn] = co_await http::async_read_header(conn.socket, buffer, parser, kNoThrow);
  const metrics::Stamp started = metrics::Now();
  conn.reading = false;
  if (hec && conn.closing) co_return Served{};
  error_code ec = hec;
  if (!ec && !framingAcceptable(parser.get())) ec = http::error::bad_transfer_encoding;
  if (!ec && !parser.is_done()) {
    const auto& header = parser.get();
    if (beast::iequals(header[http::field::expect], "100-continue") && header.version() >= 11) {
      // The client waits for this before sending a body.
      auto [cec, cn] = co_await net::async_write(
          conn.socket, net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), kNoThrow);
      if (cec) co_return Served{};
    }
    auto [bec, bn] = co_await http::async_read(conn.socket, buffer, parser, kNoThrow);
    ec = bec;
  }
  conn.noDeadline();
  // Closed to make room for another connection while this request arrived: not served.
  if (!markBusy(conn)) co_return Served{};
  if (ec) {
    std::optional<Reply> failure = readFailureReply(ec);
    if (!failure) co_return Served{};
    failure->close = true;
    AppendReply(out, *failure, 11, false, false);
    auto [wec, wn] = co_await net::async_write(conn.socket, net::buffer(out), kNoThrow);
    out.clear();
    recordRequest(nullptr, parser.is_header_done() ? parser.get().method_string() : "",
                  failure->status, started);
    co_return Served{wec ? Next::kClose : Next::kLinger};
  }
  http::request<GrowingBody>& req = parser.get();
  const bool keep_alive = req.keep_alive();
  const unsigned version = req.version();
  const bool head = req.method() == http::verb::head;
  bool keep = false;
  if (probe != nullptr && req.target() == probe->pattern && version == 11 && keep_alive &&
      !refusedHost(*access, req)) {
    // The common probe, ahead of routing: every method gets the same reply as its row would
    // give, already formatted.
    auto [wec, wn] = co_await net::async_write(
        conn.socket, net::buffer(head ? probe_head_bytes : probe_bytes), kNoThrow);
    recordRequest(probe, req.method_string(), 200, started);
    co_return Served{wec ? Next::kClose : Next::kKeep};
  }
  if (!services->serves_api && !ServedOnBuilders(req.target())) {
    // A builder: its port answers the probe and the metrics only.
    const Reply reply = PlainError("this instance serves no API", 404);
    keep = AppendReply(out, reply, version, keep_alive, head);
    const bool written = co_await writeReply(conn, reply, out);
    recordRequest(nullptr, req.method_string(), reply.status, started);
    co_return Served{(written && keep) ? Next::kKeep : Next::kClose};
  }
  {
    Route route = RouteRequest(req.method_string(), req.target(), version, gates);
    auth::Verdict verdict = checkAccess(*access, req, route, gates);
    if (verdict.status != 0) {
      // Refused (or a preflight answered) before any handler or stream starts.
      const Reply reply = verdictReply(verdict);
      recordRequest(route.endpoint, req.method_string(), reply.status, started);
      keep = AppendReply(out, reply, version, keep_alive, head);
      const bool written = co_await writeReply(conn, reply, out);
      co_return Served{(written && keep) ? Next::kKeep : Next::kClose};
    }
    std::optional<std::string> user;
    if (verdict.principal && verdict.principal->scope == auth::Scope::kUser) {
      user = verdict.principal->user_id;
    }
    if (route.endpoint != nullptr && route.endpoint->stream == Stream::kBus) {
      recordRequest(route.endpoint, req.method_string(), 200, started);
      if (!head) co_return Served{Next::kStream, version};
      // The stream's header alone: no body, no subscription; the connection goes on.
      auto [wec, wn] =
          co_await net::async_write(conn.socket, net::buffer(SSEReplyHeader(version)), kNoThrow);
      co_return Served{(!wec && keep_alive) ? Next::kKeep : Next::kClose};
    }
    Reply reply;  // (no co_await inside ?: — g++ 12 miscompiles it)
    if (route.endpoint == nullptr) {
      reply = std::move(route.reply);
    } else if (event_streams != nullptr && (route.endpoint->stream == Stream::kEvents ||
                                            route.endpoint->stream == Stream::kRepoLog ||
                                            route.endpoint->stream == Stream::kPreviewLog)) {
      std::shared_ptr<const EventStreamPlan> plan;
      reply = co_await planRingStream(route, req.base(), plan);
      if (plan) {
        recordRequest(route.endpoint, req.method_string(), 200, started);
        co_return Served{Next::kStream, version, std::move(plan)};
      }
    } else if (route.endpoint->handler == nullptr) {
      reply = PlainError("not implemented", 501);  // a stream this server was not given
    } else {
      std::vector<HeaderField> headers;
      headers.reserve(static_cast<std::size_t>(std::distance(req.begin(), req.end())));
      for (const auto& field : req) headers.push_back({field.name_string(), field.value()});
      reply = co_await runHandler(route, std::move(req.body()), std::move(user), headers);
    }
    for (auto& header : verdict.headers) reply.headers.push_back(std::move(header));
    keep = AppendReply(out, reply, version, keep_alive, head);
    if (head) reply.source.reset();
    const bool written = co_await writeReply(conn, reply, out);
    recordRequest(route.endpoint, req.method_string(), reply.status, started);
    co_return Served{(written && keep) ? Next::kKeep : Next::kClose};
  }
}

}  // namespace korvane::api
