#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "internal/events/bus.h"
#include "internal/model/error.h"

namespace korvane::api {

// The body writer of a reply without a length: chunked for HTTP/1.1, ended by closing the
// connection for HTTP/1.0. The status line and headers go out with the first write. One
// writer per reply, used from the connection's strand only.
class StreamWriter {
 public:
  StreamWriter(boost::asio::ip::tcp::socket& socket, std::string header, bool chunked)
      : socket_(&socket), header_(std::move(header)), chunked_(chunked) {}

  // Writes `data` (with the header before the first write) in one write; the data is on
  // the wire when this returns.
  [[nodiscard]] boost::asio::awaitable<boost::system::error_code> Write(std::string_view data);
  // The closing empty chunk of a chunked reply; nothing for HTTP/1.0.
  [[nodiscard]] boost::asio::awaitable<boost::system::error_code> Finish();

 private:
  boost::asio::ip::tcp::socket* socket_;
  std::string header_;  // empty once sent
  bool chunked_;
};

// Writes one frame "event: <type>\ndata: <data as compact JSON>\n\n" in one write, flushed.
// Error: the write's error text.
[[nodiscard]] boost::asio::awaitable<model::Status> sendEvent(StreamWriter& w,
                                                              std::string_view event_type,
                                                              const events::Data& data);

// Serves "/events": every event published on the bus, to one client, until the client goes
// away, a write fails, or the server stops. Cheap while idle: no thread, one pending read
// and one timer per stream.
class SSEHandler {
 public:
  explicit SSEHandler(events::Bus& bus) : eventBus_(&bus) {}

  // Runs one stream on `socket`, which must use a strand as its executor; the caller's
  // coroutine must run on that strand. `version` is the request's (10 or 11). A stop
  // requested on `server_stop` ends the stream. The connection is not reusable afterwards.
  [[nodiscard]] boost::asio::awaitable<void> ServeHTTP(boost::asio::ip::tcp::socket& socket,
                                                       unsigned version,
                                                       std::stop_token server_stop) const;

 private:
  events::Bus* eventBus_;
};

[[nodiscard]] std::unique_ptr<SSEHandler> NewSSEHandler(events::Bus& bus);

}  // namespace korvane::api
