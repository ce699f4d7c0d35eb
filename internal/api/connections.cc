#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "internal/api/preformatted.h"
#include "internal/api/server.h"
#include "internal/logging/log.h"

namespace korvane::api {
namespace {

// The connection's read buffer: a header up to the limit plus what arrives with its end. It
// grows with what was received, from 4 KiB.
constexpr std::size_t kMaxReadBuffer = kMaxHeaderBytes + 4096;
// Refused connections whose client may still be sending, each closed after a short drain so
// that the 503 is not lost to a reset; beyond this many they are closed at once.
constexpr int kMaxLingeringRefusals = 64;

net::awaitable<void> lingerClose(tcp::socket& socket);

}  // namespace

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

}  // namespace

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

}  // namespace korvane::api
