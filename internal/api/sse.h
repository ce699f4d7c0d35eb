#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/events/bus.h"

namespace korvane::api {

// The reply header of a stream for a request of HTTP `version` (10 or 11); alone, it is the
// reply to HEAD.
[[nodiscard]] std::string_view SSEReplyHeader(unsigned version);

// Appends one frame "event: <type>\ndata: <data as compact JSON>\n\n" to `out`.
void AppendFrame(std::string& out, std::string_view event_type, const events::Data& data);

// Reads and drops whatever a stream's client has sent, without waiting (the socket is
// non-blocking); false once the client has closed its side or the read failed.
bool DiscardClientInput(boost::asio::ip::tcp::socket& socket);

class SSEHub;

// Serves the bus stream (Stream::kBus): every event published on the bus, to one client, until the
// client goes away, a write fails, or the server stops. Cheap while idle: no thread, no coroutine,
// one small object per stream with one pending readiness wait and no buffer. The streams take
// the bus's events through one tap: a publication wakes each I/O context with streams once, and
// that context sends the event's frame, made once, to each of its streams.
class SSEHandler {
 public:
  explicit SSEHandler(events::Bus& bus);
  ~SSEHandler();
  SSEHandler(const SSEHandler&) = delete;
  SSEHandler& operator=(const SSEHandler&) = delete;

  // Starts one stream on `socket` and returns at once. The socket's executor must run its
  // handlers one at a time (one thread per context, or a strand); the caller must be on it.
  // `version` is the request's (10 or 11). A stop requested on `server_stop` ends the stream.
  // `on_end` runs on the socket's executor once the stream has ended and no operation on the
  // socket is pending; it closes the connection, which is not reusable, and must keep the
  // socket alive until then.
  void ServeHTTP(boost::asio::ip::tcp::socket& socket, unsigned version,
                 std::stop_token server_stop, std::function<void()> on_end) const;

 private:
  std::shared_ptr<SSEHub> hub_;
  std::unique_ptr<events::TapRegistration> tap_;
};

[[nodiscard]] std::unique_ptr<SSEHandler> NewSSEHandler(events::Bus& bus);

}  // namespace korvane::api
