#pragma once

// The HTTP server's own machinery, shared by its parts (listening and shutdown in http.cc,
// connections in connections.cc, one request in dispatch.cc). Only this module includes it.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional/optional.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/api/blocking_pool.h"
#include "internal/api/event_stream.h"
#include "internal/api/router.h"
#include "internal/api/server_limits.h"
#include "internal/api/services.h"
#include "internal/api/sse.h"
#include "internal/auth/auth.h"

namespace korvane::api {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using net::ip::tcp;
constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);

// Bounds on what one request may make the server hold in memory.
inline constexpr std::uint32_t kMaxHeaderBytes = 64 << 10;
inline constexpr std::uint64_t kMaxBodyBytes = 1 << 20;

// Completion of a detached coroutine: nothing of ours throws, but an allocation may fail.
void logFailure(std::exception_ptr failure);

using Clock = std::chrono::steady_clock;

inline std::int64_t nanosFromNow(std::chrono::milliseconds after) {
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

using ConnPtr = std::shared_ptr<Conn>;

// What a connection does after a reply.
enum class Next { kClose, kKeep, kLinger, kStream };
struct Served {
  Next next = Next::kClose;
  unsigned version = 11;  // of the request, for kStream
  // For kStream: a stream from the event ring; the bus stream when null.
  std::shared_ptr<const EventStreamPlan> ring_stream{};
};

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

// The running server: created by Start, shut down by Shutdown.
struct Server {
  using WorkGuard = net::executor_work_guard<net::io_context::executor_type>;
  Server(const Services& services, events::Bus& bus, unsigned threads, const ServerLimits& limits,
         std::shared_ptr<const auth::Access> access, const EventStreams* event_streams,
         Gates gates);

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
  ReadPool reads;                // store calls that only read
  const Services* services;
  std::unique_ptr<SSEHandler> sse;
  std::shared_ptr<const auth::Access> access;
  const EventStreams* event_streams;  // null: the ring's streams are not served
  const Gates gates;                  // the rows served, chosen at Start
  // The probe row (null when none) and its reply to a keep-alive HTTP/1.1 request, with and
  // without the body (for HEAD).
  const Endpoint* const probe;
  std::string probe_bytes;
  std::string probe_head_bytes;
  std::stop_source stop;  // requested by Shutdown: ends open event streams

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
  net::awaitable<Reply> runHandler(const Route& route, std::string body,
                                   std::optional<std::string> user,
                                   std::span<const HeaderField> headers);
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

}  // namespace korvane::api
