#include "internal/api/http.h"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional/optional.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/api/blocking_pool.h"
#include "internal/api/event_stream.h"
#include "internal/api/lifecycle_routes.h"
#include "internal/api/listen.h"
#include "internal/api/metrics_endpoint.h"
#include "internal/api/preformatted.h"
#include "internal/api/repos.h"
#include "internal/api/router.h"
#include "internal/api/services.h"
#include "internal/api/sse.h"
#include "internal/config/config.h"
#include "internal/logging/log.h"

namespace korvane::api {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using net::ip::tcp;
constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);

// Bounds on what one request may make the server hold in memory.
constexpr std::uint32_t kMaxHeaderBytes = 64 << 10;
constexpr std::uint64_t kMaxBodyBytes = 1 << 20;
// The connection's read buffer: a header up to the limit plus what arrives with its end. It
// grows with what was received, from 4 KiB.
constexpr std::size_t kMaxReadBuffer = kMaxHeaderBytes + 4096;
// A large reply body goes out in pieces of about this size.
constexpr std::size_t kBodyPiece = 256 << 10;
// Refused connections whose client may still be sending, each closed after a short drain so
// that the 503 is not lost to a reset; beyond this many they are closed at once.
constexpr int kMaxLingeringRefusals = 64;
// Store calls wait on the disk; the store commits the writes of all waiting callers
// together, so as many callers as clients write at once can share one disk sync.
constexpr std::size_t kBlockingThreads = 64;
// Reads wait on nothing but the CPU and the page cache: a thread per CPU keeps them busy
// without dozens of threads waking for each one.
std::size_t readThreads(unsigned cpus) { return std::max(2u, cpus); }

// Completion of a detached coroutine: nothing of ours throws, but an allocation may fail.
void logFailure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    logging::Logf("http: connection task failed: {}", e.what());
  } catch (...) {
    logging::Line("http: connection task failed");
  }
}

using Clock = std::chrono::steady_clock;

std::int64_t nanosFromNow(std::chrono::milliseconds after) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             (Clock::now() + after).time_since_epoch())
      .count();
}

struct Conn;

// The connections of one I/O context that wait for a request or are receiving one, in the
// order they became idle: at the connection cap, the head of the oldest list is closed to
// make room. A connection with a complete request in flight, or a stream, is not listed.
struct IdleList {
  std::mutex mu;
  Conn* head = nullptr;       // guarded by mu
  Conn* tail = nullptr;       // guarded by mu
  void pushBack(Conn& conn);  // with mu held
  void unlink(Conn& conn);    // with mu held
};

// One open connection, shared by its coroutine and the server's set (for Shutdown).
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(tcp::socket s, IdleList& list) : socket(std::move(s)), idle_list(&list) {
    error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (!ec) peer = remote.address();
  }
  tcp::socket socket;
  net::ip::address peer;  // the client's address, for MAX_CONNECTIONS_PER_ADDRESS
  // On the connection's context:
  bool idle = false;     // waiting for the first byte of a request
  bool reading = false;  // a request header is arriving
  bool closing = false;  // the server is shutting down
  // When the current wait for the client must end (steady clock, ns), or 0 while the server
  // itself is busy or streaming. Written on the connection's context; the sweeper reads it
  // from another thread as a hint and checks again on the context before cutting.
  std::atomic<std::int64_t> deadline{0};
  void expireAfter(std::chrono::milliseconds limit) {
    deadline.store(nanosFromNow(limit), std::memory_order_relaxed);
  }
  void noDeadline() { deadline.store(0, std::memory_order_relaxed); }
  // Guarded by idle_list->mu:
  IdleList* const idle_list;
  Conn* idle_prev = nullptr;
  Conn* idle_next = nullptr;
  bool listed = false;          // in idle_list
  bool evicted = false;         // closed to make room: its next request is not served
  std::int64_t idle_since = 0;  // steady clock, ns, when listed
};

void IdleList::pushBack(Conn& conn) {
  conn.idle_prev = tail;
  conn.idle_next = nullptr;
  (tail != nullptr ? tail->idle_next : head) = &conn;
  tail = &conn;
  conn.listed = true;
}

void IdleList::unlink(Conn& conn) {
  (conn.idle_prev != nullptr ? conn.idle_prev->idle_next : head) = conn.idle_next;
  (conn.idle_next != nullptr ? conn.idle_next->idle_prev : tail) = conn.idle_prev;
  conn.idle_prev = conn.idle_next = nullptr;
  conn.listed = false;
}

using ConnPtr = std::shared_ptr<Conn>;

// What a connection does after a reply.
enum class Next { kClose, kKeep, kLinger, kStream };
struct Served {
  Next next = Next::kClose;
  unsigned version = 11;  // of the request, for kStream
  // For kStream: a stream from the event ring; "/events" when null.
  std::shared_ptr<const EventStreamPlan> ring_stream{};
};

net::awaitable<void> lingerClose(tcp::socket& socket);

// The request body as a string that grows with what arrives. string_body reserves the
// declared Content-Length at once, so a client declaring 1 MiB and sending a byte would make
// the server hold 1 MiB; here it holds what it received. The parser enforces the limit.
struct GrowingBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& body) { return body.size(); }
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      std::size_t n = 0;
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
           ++it) {
        const net::const_buffer b = *it;
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};
using RequestParser = http::request_parser<GrowingBody>;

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

// The number of CPUs this process may run on, for sizing the I/O threads.
unsigned cpusAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The access decision for a routed request (see auth::Check).
template <class Request>
auth::Verdict checkAccess(const auth::Access& access, const Request& req, const Route& route) {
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
  return auth::Check(access, request, route.endpoint, Endpoints(),
                     [&](std::string_view method) -> const Endpoint* {
                       return RouteRequest(method, target, req.version()).endpoint;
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

// One single-threaded I/O context per thread: a connection stays on the context it was
// accepted for, so its handlers need no strand and the contexts share no locks.
std::vector<std::unique_ptr<net::io_context>> makeContexts(unsigned n) {
  std::vector<std::unique_ptr<net::io_context>> contexts;
  for (unsigned i = 0; i < n; ++i) {
    contexts.push_back(std::make_unique<net::io_context>(1));
    // Creates the context's reactor (its descriptors) now rather than with its first
    // connection, so the process's open files do not grow with the first connections.
    net::steady_timer warm_up(*contexts.back());
  }
  return contexts;
}

}  // namespace

// The running server: created by Start, shut down by Shutdown.
struct Server {
  using WorkGuard = net::executor_work_guard<net::io_context::executor_type>;

  Server(const Services& services, events::Bus& bus, unsigned threads, const ServerLimits& limits,
         std::shared_ptr<const auth::Access> access, const EventStreams* event_streams)
      : limits(limits),
        max_connections(limits.max_connections > 0
                            ? limits.max_connections
                            : static_cast<std::size_t>(config::defaultMaxConnections())),
        contexts(makeContexts(threads)),
        idle_lists(threads),
        acceptor(*contexts[0]),
        retry_timer(*contexts[0]),
        sweep_timer(*contexts[0]),
        blocking(kBlockingThreads),
        reads(readThreads(threads)),
        services(&services),
        sse(NewSSEHandler(bus)),
        access(std::move(access)),
        event_streams(event_streams) {
    for (auto& ctx : contexts) guards.emplace_back(ctx->get_executor());
  }

  const ServerLimits limits;
  const std::size_t max_connections;
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<IdleList> idle_lists;  // one per context
  tcp::acceptor acceptor;            // on contexts[0]
  net::steady_timer retry_timer;     // pause after an accept error such as EMFILE
  net::steady_timer sweep_timer;     // on contexts[0]: the next look for expired waits
  std::atomic<int> lingering_refusals{0};
  std::size_t next_context = 0;  // on contexts[0]: where the next connection goes
  BlockingPool blocking;         // store calls that write
  BlockingPool reads;            // store calls that only read
  const Services* services;
  std::unique_ptr<SSEHandler> sse;
  std::shared_ptr<const auth::Access> access;
  const EventStreams* event_streams;  // null: the ring's streams are not served
  std::stop_source stop;              // requested by Shutdown: ends open event streams

  std::mutex mu;
  std::unordered_set<ConnPtr> conns;  // guarded by mu
  // Connections in `conns` per client address, kept while MAX_CONNECTIONS_PER_ADDRESS is set.
  std::unordered_map<net::ip::address, std::size_t> per_address;  // guarded by mu
  std::vector<WorkGuard> guards;  // guarded by mu: keep the contexts running until the end
  bool accepting = true;          // guarded by mu: the accept loop is running
  bool stopping = false;          // guarded by mu
  bool done = false;              // guarded by mu: every connection has ended
  std::condition_variable finished;

  net::awaitable<void> acceptLoop();
  net::awaitable<void> sweepLoop();
  net::awaitable<void> refuseBusy(tcp::socket socket);
  net::awaitable<void> session(ConnPtr conn);
  net::awaitable<Served> serveOne(Conn& conn, beast::flat_buffer& buffer, std::string& out);
  net::awaitable<bool> writeReply(Conn& conn, const Reply& reply, std::string& out);
  net::awaitable<Reply> runHandler(const Route& route, std::string body, std::string signature,
                                   std::optional<std::string> user,
                                   std::string_view if_none_match = {}, std::string delivery = {});
  net::awaitable<Reply> planRingStream(const Route& route, const http::fields& header,
                                       std::shared_ptr<const EventStreamPlan>& plan);
  void closeConn(const ConnPtr& conn);
  void beginShutdown();
  // False when shutting down; `full` tells whether a cap is reached. At the connection cap an
  // idle connection makes room: it leaves the set and is returned in `evicted`, to be closed.
  bool registerConn(const ConnPtr& conn, bool& full, ConnPtr& evicted);
  ConnPtr takeLongestIdle();             // with mu held
  void forgetConn(const ConnPtr& conn);  // with mu held: out of `conns` and `per_address`
  void unregisterConn(const ConnPtr& conn);
  // The connection waits for a request (or receives one): it may be closed to make room.
  static void markIdle(Conn& conn);
  // A request is in: no longer to be closed for room. False when that happened already.
  [[nodiscard]] static bool markBusy(Conn& conn);
  void acceptEnded();
  void releaseIfFinished();  // with mu held
};

net::awaitable<void> Server::acceptLoop() {
  auto delay = std::chrono::milliseconds(0);
  for (;;) {
    net::io_context& target = *contexts[next_context];
    auto [ec, socket] = co_await acceptor.async_accept(target, kNoThrow);
    if (!acceptor.is_open() || ec == net::error::operation_aborted) break;
    if (ec) {
      // Out of descriptors or a transient network error: back off instead of spinning.
      delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(delay * 2, std::chrono::milliseconds(1000));
      retry_timer.expires_after(delay);
      co_await retry_timer.async_wait(kNoThrow);
      if (!acceptor.is_open()) break;
      continue;
    }
    delay = std::chrono::milliseconds(0);
    IdleList& idle_list = idle_lists[next_context];
    next_context = (next_context + 1) % contexts.size();
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // frames and replies go out at once
    auto conn = std::make_shared<Conn>(std::move(socket), idle_list);
    bool full = false;
    ConnPtr evicted;
    if (!registerConn(conn, full, evicted)) break;
    if (evicted) {
      // On its own context: a read it waits on ends, and the session closes.
      net::post(evicted->socket.get_executor(), [evicted] {
        error_code unused;
        evicted->socket.close(unused);
      });
    }
    if (full) {
      net::any_io_executor ex = conn->socket.get_executor();
      net::co_spawn(ex, refuseBusy(std::move(conn->socket)), logFailure);
      continue;
    }
    conn->expireAfter(limits.idle_timeout);
    net::any_io_executor ex = conn->socket.get_executor();
    net::co_spawn(ex, session(std::move(conn)), logFailure);
  }
  acceptEnded();
}

bool Server::registerConn(const ConnPtr& conn, bool& full, ConnPtr& evicted) {
  std::lock_guard lock(mu);
  if (stopping) return false;
  const std::size_t per_address_cap = limits.max_connections_per_address;
  if (per_address_cap > 0) {
    const auto it = per_address.find(conn->peer);
    full = it != per_address.end() && it->second >= per_address_cap;
    if (full) return true;
  }
  if (conns.size() >= max_connections) {
    evicted = takeLongestIdle();
    full = evicted == nullptr;
    if (full) return true;
    forgetConn(evicted);
  }
  conns.insert(conn);
  if (per_address_cap > 0) ++per_address[conn->peer];
  markIdle(*conn);  // it waits for its first request
  return true;
}

// The connection idle the longest, taken out of its list and marked evicted; null when none
// is idle. Each list is in the order its connections became idle, so only the heads count.
ConnPtr Server::takeLongestIdle() {
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(idle_lists.size());
  IdleList* oldest = nullptr;
  for (IdleList& list : idle_lists) {
    locks.emplace_back(list.mu);
    if (list.head != nullptr &&
        (oldest == nullptr || list.head->idle_since < oldest->head->idle_since)) {
      oldest = &list;
    }
  }
  if (oldest == nullptr) return nullptr;
  Conn& victim = *oldest->head;
  oldest->unlink(victim);
  victim.evicted = true;
  return victim.shared_from_this();
}

void Server::forgetConn(const ConnPtr& conn) {
  if (conns.erase(conn) == 0 || limits.max_connections_per_address == 0) return;
  const auto it = per_address.find(conn->peer);
  if (it != per_address.end() && --it->second == 0) per_address.erase(it);
}

void Server::markIdle(Conn& conn) {
  std::lock_guard lock(conn.idle_list->mu);
  if (conn.listed || conn.evicted) return;
  conn.idle_since = nanosFromNow(std::chrono::milliseconds(0));
  conn.idle_list->pushBack(conn);
}

bool Server::markBusy(Conn& conn) {
  std::lock_guard lock(conn.idle_list->mu);
  if (conn.evicted) return false;
  if (conn.listed) conn.idle_list->unlink(conn);
  return true;
}

// Beyond the cap: the 503 goes out at once, the request is not read. The client may be
// sending it still: what it sends is dropped for a moment before closing, so that the reset
// does not destroy the reply. A plain timer closes the socket when the moment is over.
net::awaitable<void> Server::refuseBusy(tcp::socket socket) {
  struct Lingering {
    Lingering(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    tcp::socket socket;
    net::steady_timer timer;
  };
  auto l = std::make_shared<Lingering>(std::move(socket));
  auto [ec, n] = co_await net::async_write(l->socket, net::buffer(busyReplyBytes()), kNoThrow);
  error_code ignored;
  if (!ec && lingering_refusals.fetch_add(1, std::memory_order_relaxed) < kMaxLingeringRefusals) {
    l->socket.shutdown(tcp::socket::shutdown_send, ignored);
    l->timer.expires_after(std::chrono::milliseconds(500));
    l->timer.async_wait([l](error_code tec) {
      error_code unused;
      if (!tec) l->socket.close(unused);  // ends the read below
    });
    std::array<char, 4096> sink;
    for (std::size_t total = 0; total < (std::size_t{4} << 20);) {
      auto [rec, rn] = co_await l->socket.async_read_some(net::buffer(sink), kNoThrow);
      if (rec) break;
      total += rn;
    }
    l->timer.cancel();
  }
  if (!ec) lingering_refusals.fetch_sub(1, std::memory_order_relaxed);
  l->socket.close(ignored);
}

// Cuts connections whose client has let its time run out: waiting for a request, or
// sending one. One timer for the whole server, looking a few times per shortest limit.
net::awaitable<void> Server::sweepLoop() {
  const auto interval = std::clamp(std::min(limits.request_timeout, limits.idle_timeout) / 4,
                                   std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  for (;;) {
    sweep_timer.expires_after(interval);
    co_await sweep_timer.async_wait(kNoThrow);
    std::lock_guard lock(mu);
    if (stopping) break;
    const std::int64_t now = nanosFromNow(std::chrono::milliseconds(0));
    for (const ConnPtr& conn : conns) {
      const std::int64_t deadline = conn->deadline.load(std::memory_order_relaxed);
      if (deadline == 0 || deadline > now) continue;
      net::post(conn->socket.get_executor(), [conn] {
        const std::int64_t d = conn->deadline.load(std::memory_order_relaxed);
        if (d == 0 || d > nanosFromNow(std::chrono::milliseconds(0))) return;
        conn->noDeadline();
        error_code ignored;
        conn->socket.cancel(ignored);  // the pending read ends; the session closes
      });
    }
  }
}

void Server::unregisterConn(const ConnPtr& conn) {
  std::lock_guard lock(mu);
  forgetConn(conn);
  {
    std::lock_guard idle_lock(conn->idle_list->mu);
    if (conn->listed) conn->idle_list->unlink(*conn);
  }
  releaseIfFinished();
}

void Server::acceptEnded() {
  std::lock_guard lock(mu);
  accepting = false;
  releaseIfFinished();
}

void Server::releaseIfFinished() {
  // Once stopping with nothing left to serve, the contexts may run out of work and return.
  if (stopping && !accepting && conns.empty()) guards.clear();
}

void Server::closeConn(const ConnPtr& conn) {
  error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
  conn->socket.close(ignored);
  unregisterConn(conn);
}

net::awaitable<void> Server::session(ConnPtr conn) {
  beast::flat_buffer buffer(kMaxReadBuffer);
  std::string out;  // the reply being sent; its storage is reused by the next one
  for (;;) {
    if (conn->closing) break;
    markIdle(*conn);  // until a whole request is in
    if (buffer.size() == 0) {
      // Idle between requests: the only state in which Shutdown closes a connection.
      conn->idle = true;
      conn->expireAfter(limits.idle_timeout);
      auto [ec, n] = co_await conn->socket.async_read_some(buffer.prepare(4096), kNoThrow);
      conn->idle = false;
      if (ec) break;
      buffer.commit(n);
    }
    const Served served = co_await serveOne(*conn, buffer, out);
    if (served.next == Next::kKeep) continue;
    if (served.next == Next::kStream) {
      // The stream keeps nothing of the request: this coroutine, its buffers and the parser
      // end here; the stream closes the connection when it ends.
      if (served.ring_stream) {
        event_streams->Serve(conn->socket, served.version, *served.ring_stream, stop.get_token(),
                             [this, conn] { closeConn(conn); });
        co_return;
      }
      sse->ServeHTTP(conn->socket, served.version, stop.get_token(),
                     [this, conn] { closeConn(conn); });
      co_return;
    }
    if (served.next == Next::kLinger) co_await lingerClose(conn->socket);
    break;
  }
  closeConn(conn);
}

namespace {

// After refusing a request whose rest is still arriving: stop sending, then drop what the
// client still sends for a moment, so that closing does not reset the connection before the
// client has read the reply.
net::awaitable<void> lingerClose(tcp::socket& socket) {
  using namespace net::experimental::awaitable_operators;
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  auto drain = [&socket]() -> net::awaitable<void> {
    std::array<char, 4096> sink;
    for (std::size_t total = 0; total < (std::size_t{4} << 20);) {
      auto [ec, n] = co_await socket.async_read_some(net::buffer(sink), kNoThrow);
      if (ec) co_return;
      total += n;
    }
  };
  net::steady_timer timer(socket.get_executor(), std::chrono::milliseconds(500));
  co_await (drain() || timer.async_wait(kNoThrow));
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
                                         std::string signature, std::optional<std::string> user,
                                         std::string_view if_none_match, std::string delivery) {
  // Store calls block on the disk: run them on a pool, resume on this connection's context.
  const Endpoint& endpoint = *route.endpoint;
  Call call{.id = route.id,
            .number = route.number,
            .latest = route.latest,
            .query = route.query,
            .body = body,
            .file = route.file,
            .if_none_match = if_none_match,
            .user = std::move(user),
            .signature = signature,
            .delivery = delivery};
  if (endpoint.pool == Pool::kInline) co_return endpoint.handler(*services, call);
  BlockingPool& pool = endpoint.pool == Pool::kRead ? reads : blocking;
  Reply reply = co_await onPool(pool, [&]() -> Reply { return endpoint.handler(*services, call); });
  while (reply.retry_when) {
    // Waits on this connection's executor, which runs one handler at a time: the cancel is
    // posted there, so it comes after the wait has begun even when it is posted at once.
    auto ready = std::make_shared<net::steady_timer>(co_await net::this_coro::executor,
                                                     net::steady_timer::time_point::max());
    reply.retry_when([ready] { net::post(ready->get_executor(), [ready] { ready->cancel(); }); });
    (void)co_await ready->async_wait(kNoThrow);
    call.retried = true;
    reply = co_await onPool(pool, [&]() -> Reply { return endpoint.handler(*services, call); });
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
  model::Result<EventStreamPlan> planned = PlanEventStream(
      route.endpoint->pattern, route.id, route.query, found == header.end() ? nullptr : &last_id);
  if (!planned) co_return PlainError(planned.error().message, 400);
  if (route.endpoint->pattern == kRepoLogsPattern) {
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
  if (req.target() == "/health" && version == 11 && keep_alive && !refusedHost(*access, req)) {
    // The common probe, ahead of routing: every method gets the same reply as the /health
    // row would give, already formatted.
    auto [wec, wn] =
        co_await net::async_write(conn.socket, net::buffer(healthReplyBytes(head)), kNoThrow);
    recordHealth(req.method_string(), started);
    co_return Served{wec ? Next::kClose : Next::kKeep};
  }
  {
    Route route = RouteRequest(req.method_string(), req.target(), version);
    auth::Verdict verdict = checkAccess(*access, req, route);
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
    if (route.endpoint != nullptr && route.endpoint->pool == Pool::kStream &&
        route.endpoint->pattern == "/events") {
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
    } else if (route.endpoint->pool == Pool::kStream && event_streams != nullptr &&
               (route.endpoint->pattern == kAllEventsPattern ||
                route.endpoint->pattern == kRepoLogsPattern)) {
      std::shared_ptr<const EventStreamPlan> plan;
      reply = co_await planRingStream(route, req.base(), plan);
      if (plan) {
        recordRequest(route.endpoint, req.method_string(), 200, started);
        co_return Served{Next::kStream, version, std::move(plan)};
      }
    } else if (route.endpoint->handler == nullptr) {
      reply = PlainError("not implemented", 501);  // a stream this server was not given
    } else {
      const auto signed_by = req.find(kSignatureHeader);
      std::string signature = signed_by == req.end() ? "" : std::string(signed_by->value());
      std::string delivery;
      for (std::string_view name : kDeliveryHeaders) {
        if (const auto field = req.find(name); field != req.end()) {
          delivery = std::string(field->value());
          break;
        }
      }
      reply =
          co_await runHandler(route, std::move(req.body()), std::move(signature), std::move(user),
                              req[http::field::if_none_match], std::move(delivery));
    }
    for (auto& header : verdict.headers) reply.headers.push_back(std::move(header));
    keep = AppendReply(out, reply, version, keep_alive, head);
    if (head) reply.source.reset();
    const bool written = co_await writeReply(conn, reply, out);
    recordRequest(route.endpoint, req.method_string(), reply.status, started);
    co_return Served{(written && keep) ? Next::kKeep : Next::kClose};
  }
}

void Server::beginShutdown() {
  std::vector<ConnPtr> open;
  {
    std::lock_guard lock(mu);
    if (stopping) return;
    stopping = true;
    open.assign(conns.begin(), conns.end());
    releaseIfFinished();
  }
  net::post(acceptor.get_executor(), [this] {
    error_code ignored;
    acceptor.close(ignored);
    retry_timer.cancel();
  });
  stop.request_stop();  // open event streams end
  net::post(sweep_timer.get_executor(), [this] { sweep_timer.cancel(); });
  for (const ConnPtr& conn : open) {
    net::post(conn->socket.get_executor(), [conn] {
      conn->closing = true;
      if (conn->idle || conn->reading) {
        error_code ignored;
        conn->socket.cancel(ignored);
      }
    });
  }
}

struct HTTPServer::Impl {
  Impl(db::Database& db, events::Bus& bus, ServerLimits limits, const worker::JobLog* job_log,
       const EventStreams* streams)
      : services(db, bus, job_log),
        bus(&bus),
        limits(limits),
        access(std::make_shared<auth::Access>()),
        event_streams(streams) {}

  Services services;
  events::Bus* bus;
  ServerLimits limits;
  std::shared_ptr<const auth::Access> access;
  const EventStreams* event_streams;
  std::atomic<std::uint16_t> port{0};
  std::function<void()> on_listening;  // set before Start

  std::mutex mu;
  std::shared_ptr<Server> server;  // guarded by mu; set by Start
  bool shut_down = false;          // guarded by mu; a Start after Shutdown does not serve
};

HTTPServer::HTTPServer(db::Database& db, events::Bus& bus, ServerLimits limits,
                       const worker::JobLog* job_log, const EventStreams* event_streams)
    : impl_(std::make_unique<Impl>(db, bus, limits, job_log, event_streams)) {}

HTTPServer::~HTTPServer() = default;

std::unique_ptr<HTTPServer> NewHTTPServer(db::Database& db, events::Bus& bus, ServerLimits limits,
                                          const worker::JobLog* job_log,
                                          const EventStreams* event_streams) {
  return std::make_unique<HTTPServer>(db, bus, limits, job_log, event_streams);
}

std::uint16_t HTTPServer::Port() const { return impl_->port.load(); }

void HTTPServer::SetAccess(auth::Access access) {
  impl_->access = std::make_shared<const auth::Access>(std::move(access));
}

void HTTPServer::Configure(config::DeployActions actions, urlpolicy::Policy url_policy) {
  ServeLifecycleRoutes(actions.on);
  impl_->services.actions = std::move(actions);
  impl_->services.url_policy = std::move(url_policy);
}

void HTTPServer::OnListening(std::function<void()> listening) {
  impl_->on_listening = std::move(listening);
}

model::Status HTTPServer::Start(const std::string& addr) {
  const unsigned threads = cpusAvailable();
  auto server = std::make_shared<Server>(impl_->services, *impl_->bus, threads, impl_->limits,
                                         impl_->access, impl_->event_streams);
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shut_down) return model::Fail(std::string(kServerClosed));
    impl_->server = server;
  }
  auto finish = [&server] {
    std::lock_guard lock(server->mu);
    server->done = true;
    server->finished.notify_all();
  };
  logging::Logf("HTTP server starting on {}", addr);
  model::Result<std::vector<tcp::endpoint>> endpoints = resolveListen(addr);
  model::Status listening = endpoints ? openAcceptor(server->acceptor, addr, *endpoints)
                                      : model::Status(std::unexpected(endpoints.error()));
  if (!listening) {
    finish();
    return listening;
  }
  error_code ec;
  impl_->port = server->acceptor.local_endpoint(ec).port();
  {
    std::lock_guard lock(server->mu);
    if (server->stopping) server->acceptor.close(ec);  // shut down while we were binding
  }
  if (impl_->on_listening) impl_->on_listening();
  // The I/O threads start before anything is queued on their contexts, so a thread that the
  // system refuses ends the start cleanly, as an error, instead of escaping as an exception.
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) {
    try {
      pool.emplace_back([&server, i] { server->contexts[i]->run(); });
    } catch (const std::system_error& e) {
      for (auto& ctx : server->contexts) ctx->stop();
      for (std::thread& t : pool) t.join();
      server->blocking.Join();
      server->reads.Join();
      finish();
      return model::Fail(fmt::format(
          "failed to start the HTTP server thread: {}",
          lowerMessage(error_code(e.code().value(), boost::system::system_category()))));
    }
  }
  net::co_spawn(server->acceptor.get_executor(), server->acceptLoop(), logFailure);
  net::co_spawn(server->acceptor.get_executor(), server->sweepLoop(), logFailure);
  server->contexts[0]->run();  // each returns once the acceptor and every connection have ended
  for (std::thread& t : pool) t.join();
  server->blocking.Join();
  server->reads.Join();
  finish();
  return model::Fail(std::string(kServerClosed));
}

model::Status HTTPServer::Shutdown() {
  std::shared_ptr<Server> server;
  {
    std::lock_guard lock(impl_->mu);
    impl_->shut_down = true;
    server = impl_->server;
  }
  if (!server) return {};
  server->beginShutdown();
  std::unique_lock lock(server->mu);
  server->finished.wait(lock, [&] { return server->done; });
  return {};
}

}  // namespace korvane::api
