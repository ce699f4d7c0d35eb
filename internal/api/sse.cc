#include "internal/api/sse.h"

#include <array>
#include <chrono>
#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "internal/logging/log.h"

namespace korvane::api {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);

enum class End { kGone, kClosed, kWriteFailed, kCancelled };

// Lets a publisher thread wake the stream's coroutine: it posts a cancel of the timer the
// coroutine waits on to the connection's strand, but only while the stream is alive.
struct Waker {
  explicit Waker(net::any_io_executor ex) : executor(std::move(ex)) {}
  net::any_io_executor executor;
  std::mutex mu;
  net::steady_timer* timer = nullptr;  // guarded by mu; null once the stream has ended

  void Wake(const std::shared_ptr<Waker>& self) {
    std::lock_guard lock(mu);
    if (timer == nullptr) return;
    net::post(executor, [self] {
      std::lock_guard inner(self->mu);
      if (self->timer != nullptr) self->timer->cancel();
    });
  }
};

// Ends when the client closes its side or the connection fails; whatever it sends is
// dropped. This pending read is how an idle stream notices a client that went away.
net::awaitable<End> watchClient(net::ip::tcp::socket& socket) {
  std::array<char, 256> sink;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(sink), kNoThrow);
    if (ec) co_return End::kGone;
  }
}

// The frame of one event: "event: <type>\ndata: <json>\n\n".
std::string frameOf(std::string_view event_type, const events::Data& data) {
  std::string frame = "event: ";
  frame += event_type;
  frame += "\ndata: ";
  events::AppendDataJSON(frame, data);
  frame += "\n\n";
  return frame;
}

// Delivers queued events until the queue is closed or a write fails. Level-triggered: the
// queue is drained before every wait, so a wake-up that came early is never lost. What has
// queued up meanwhile goes out in one write, so a burst costs one send, not one per event.
net::awaitable<End> pump(StreamWriter& writer, events::Subscription& sub,
                         net::steady_timer& timer) {
  constexpr std::size_t kMaxBatchBytes = 256 * 1024;
  std::string batch;
  for (;;) {
    const bool closed = sub.Closed();  // read first: what was queued before closing is drained
    for (;;) {
      batch.clear();
      while (batch.size() < kMaxBatchBytes) {
        std::optional<events::EventPtr> event = sub.TryPop();
        if (!event) break;
        batch += frameOf((*event)->type, (*event)->data);
      }
      if (batch.empty()) break;
      if (error_code ec = co_await writer.Write(batch); ec) {
        logging::Logf("Failed to send SSE event: {}", ec.message());
        co_return End::kWriteFailed;
      }
    }
    if (closed) co_return End::kClosed;
    timer.expires_at(net::steady_timer::time_point::max());
    co_await timer.async_wait(kNoThrow);
    net::cancellation_state state = co_await net::this_coro::cancellation_state;
    if (state.cancelled() != net::cancellation_type::none) co_return End::kCancelled;
  }
}

std::string streamHeader(unsigned version) {
  std::string header = version >= 11 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.0 200 OK\r\n";
  header +=
      "Content-Type: text/event-stream\r\n"
      "Cache-Control: no-cache\r\n"
      "Connection: keep-alive\r\n"
      "Access-Control-Allow-Origin: *\r\n";
  if (version >= 11) header += "Transfer-Encoding: chunked\r\n";
  header += "\r\n";
  return header;
}

}  // namespace

net::awaitable<error_code> StreamWriter::Write(std::string_view data) {
  std::string chunk_size = chunked_ ? fmt::format("{:x}\r\n", data.size()) : std::string();
  const std::array<net::const_buffer, 4> buffers = {
      net::buffer(header_), net::buffer(chunk_size), net::buffer(data.data(), data.size()),
      net::buffer(chunked_ ? std::string_view("\r\n") : std::string_view())};
  auto [ec, n] = co_await net::async_write(*socket_, buffers, kNoThrow);
  header_.clear();
  co_return ec;
}

net::awaitable<error_code> StreamWriter::Finish() {
  if (!chunked_) co_return error_code{};
  const std::array<net::const_buffer, 2> buffers = {net::buffer(header_),
                                                    net::buffer(std::string_view("0\r\n\r\n"))};
  auto [ec, n] = co_await net::async_write(*socket_, buffers, kNoThrow);
  header_.clear();
  co_return ec;
}

net::awaitable<model::Status> sendEvent(StreamWriter& w, std::string_view event_type,
                                        const events::Data& data) {
  if (error_code ec = co_await w.Write(frameOf(event_type, data)); ec) {
    co_return model::Fail(ec.message());
  }
  co_return model::Status{};
}

net::awaitable<void> SSEHandler::ServeHTTP(net::ip::tcp::socket& socket, unsigned version,
                                           std::stop_token server_stop) const {
  using namespace net::experimental::awaitable_operators;
  net::steady_timer timer(socket.get_executor());
  auto waker = std::make_shared<Waker>(socket.get_executor());
  waker->timer = &timer;

  std::stop_source stream_stop;  // requested on every exit: the bus then drops the subscription
  events::SubscriptionPtr sub =
      eventBus_->Subscribe(stream_stop.get_token(), [waker] { waker->Wake(waker); });
  std::stop_callback on_server_stop(server_stop, [&stream_stop] { stream_stop.request_stop(); });

  StreamWriter writer(socket, streamHeader(version), version >= 11);
  const events::Data connected = {{"message", std::string("SSE connection established")}};
  (void)co_await sendEvent(writer, "connected", connected);  // a gone client shows up below

  std::variant<End, End> ended = co_await (watchClient(socket) || pump(writer, *sub, timer));
  const End end = ended.index() == 0 ? std::get<0>(ended) : std::get<1>(ended);
  {
    std::lock_guard lock(waker->mu);
    waker->timer = nullptr;
  }
  stream_stop.request_stop();
  if (end == End::kGone || end == End::kClosed) logging::Line("SSE client disconnected");
  // Closed by the server (shutdown) rather than by the client: end the body properly.
  if (end == End::kClosed && server_stop.stop_requested()) (void)co_await writer.Finish();
}

std::unique_ptr<SSEHandler> NewSSEHandler(events::Bus& bus) {
  return std::make_unique<SSEHandler>(bus);
}

}  // namespace korvane::api
