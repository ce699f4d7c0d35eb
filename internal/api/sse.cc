#include "internal/api/sse.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/container/small_vector.hpp>
#include <optional>

#include "internal/logging/log.h"
#include "internal/metrics/hooks.h"

namespace korvane::api {

bool DiscardClientInput(boost::asio::ip::tcp::socket& socket) {
  std::array<char, 256> sink;
  for (;;) {
    boost::system::error_code ec;
    socket.read_some(boost::asio::buffer(sink), ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return true;
    if (ec) return false;  // end of stream included
  }
}
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using net::ip::tcp;

enum class End { kGone, kClosed, kWriteFailed };

// Upper bound on the frames gathered into one write.
constexpr std::size_t kMaxBatchBytes = 256 * 1024;

constexpr std::string_view kHeader11 =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-cache\r\n"
    "Connection: keep-alive\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Transfer-Encoding: chunked\r\n"
    "\r\n";
constexpr std::string_view kHeader10 =
    "HTTP/1.0 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-cache\r\n"
    "Connection: keep-alive\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "\r\n";

// The frame of a bus event, "event: <type>\ndata: <data JSON>\n\n", as five pieces that point
// into the event itself and into constants. Every stream receives the same shared event
// object, and the event keeps its data's JSON once made, so an event is encoded once and its
// bytes are held once however many streams send it: a stream holds a reference to the event
// until its write is done, never a copy of the frame.
constexpr std::string_view kEventPrefix = "event: ";
constexpr std::string_view kDataPrefix = "\ndata: ";
constexpr std::string_view kFrameEnd = "\n\n";
constexpr std::size_t kFramePieces = 5;

std::size_t frameSize(const events::Event& event) {
  return kEventPrefix.size() + event.type.size() + kDataPrefix.size() + event.EncodedData().size() +
         kFrameEnd.size();
}

template <typename Buffers>
void addFrame(Buffers& buffers, const events::Event& event) {
  buffers.push_back(net::buffer(kEventPrefix));
  buffers.push_back(net::buffer(event.type));
  buffers.push_back(net::buffer(kDataPrefix));
  buffers.push_back(net::buffer(event.EncodedData()));
  buffers.push_back(net::buffer(kFrameEnd));
}

// Requests the stream's own stop when the server stops.
struct StopOnServerStop {
  std::stop_source* stream_stop;
  void operator()() const { stream_stop->request_stop(); }
};

// One open stream. Runs on its socket's executor except for Wake, which publishers call
// from any thread. Owned by the handlers of its pending operations; the bus's waker holds it
// weakly. Level-triggered: the queue is drained before every wait and after every write, so
// an early wake-up is never lost; what has queued up meanwhile goes out in one write.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(tcp::socket& socket, unsigned version, std::stop_token server_stop,
         std::function<void()> on_end)
      : socket_(socket),
        executor_(socket.get_executor()),
        header_(version >= 11 ? kHeader11 : kHeader10),
        chunked_(version >= 11),
        server_stop_(std::move(server_stop)),
        on_end_(std::move(on_end)) {}

  void Start(events::Bus& bus) {
    error_code ignored;
    socket_.non_blocking(true, ignored);  // what the client sends is drained without waiting
    std::weak_ptr<Stream> weak = weak_from_this();
    // The stream's stop is requested on every end: the bus then removes and closes the queue.
    sub_ = bus.Subscribe(stop_.get_token(), [weak] {
      if (std::shared_ptr<Stream> self = weak.lock()) self->Wake();
    });
    on_server_stop_.emplace(server_stop_, StopOnServerStop{&stop_});
    const events::Data connected = {{"message", std::string("SSE connection established")}};
    AppendFrame(out_, "connected", connected);
    first_write_ = true;
    write();
    watch();
  }

  // From any thread: drain the queue on the stream's executor, once per burst.
  void Wake() {
    if (wake_posted_.exchange(true, std::memory_order_acq_rel)) return;
    net::post(executor_, [self = shared_from_this()] {
      self->wake_posted_.store(false, std::memory_order_release);
      self->drain();
    });
  }

 private:
  void drain() {
    if (ended_ || writing_) return;
    const bool closed = sub_->Closed();  // read first: what was queued before closing is sent
    out_.clear();
    std::size_t bytes = 0;
    while (bytes < kMaxBatchBytes) {
      std::optional<events::EventPtr> event = sub_->TryPop();
      if (!event) break;
      // The bus carries more than this stream's three types (a settings change).
      if (!events::OnBusStream((*event)->type)) continue;
      bytes += frameSize(**event);
      held_.push_back(std::move(*event));
    }
    if (!held_.empty()) {
      write();
    } else if (closed) {
      end(End::kClosed);
    }
  }

  // Sends out_ and then the frames of held_ as one chunk (with the reply header before the
  // first), in one gathered write.
  void write() {
    std::size_t bytes = out_.size();
    for (const events::EventPtr& event : held_) bytes += frameSize(*event);
    std::string_view size;
    if (chunked_) {
      auto r = fmt::format_to_n(size_.data(), size_.size(), "{:x}\r\n", bytes);
      size = std::string_view(size_.data(), r.out);
    }
    buffers_.clear();
    buffers_.push_back(net::buffer(header_));
    buffers_.push_back(net::buffer(size));
    buffers_.push_back(net::buffer(out_));
    for (const events::EventPtr& event : held_) addFrame(buffers_, *event);
    buffers_.push_back(net::buffer(chunked_ ? std::string_view("\r\n") : std::string_view()));
    header_ = {};
    writing_ = true;
    net::async_write(socket_, buffers_, [self = shared_from_this()](error_code ec, std::size_t) {
      self->written(ec);
    });
  }

  void written(const error_code& ec) {
    writing_ = false;
    // An idle stream keeps no buffer, and no event once it is sent.
    std::string().swap(out_);
    decltype(held_)().swap(held_);
    decltype(buffers_)().swap(buffers_);
    const bool first = first_write_;
    first_write_ = false;
    if (ended_) return finishIfIdle();
    // A failed first frame is not reported: the watch or the next write notices the client.
    if (ec && !first) {
      logging::Logf("Failed to send SSE event: {}", ec.message());
      return end(End::kWriteFailed);
    }
    drain();
  }

  // Waits until the client sends something or closes its side; what it sends is dropped.
  // This pending wait is how an idle stream notices a client that went away.
  void watch() {
    watching_ = true;
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](error_code ec) { self->readable(ec); });
  }

  void readable(const error_code& ec) {
    watching_ = false;
    if (ended_) return finishIfIdle();
    if (ec) return end(End::kGone);
    if (!DiscardClientInput(socket_)) return end(End::kGone);
    watch();
  }

  void end(End how) {
    if (ended_) return;
    ended_ = true;
    on_server_stop_.reset();
    stop_.request_stop();
    sub_.reset();
    if (how == End::kGone || how == End::kClosed) logging::Line("SSE client disconnected");
    error_code ignored;
    socket_.cancel(ignored);  // the pending wait, and a write still in flight
    // Closed by the server (shutdown) rather than by the client: end the body properly.
    if (how == End::kClosed && server_stop_.stop_requested() && chunked_) {
      out_ = "0\r\n\r\n";
      chunked_ = false;  // the closing chunk goes out as it is
      write();
    }
    finishIfIdle();
  }

  void finishIfIdle() {
    if (!ended_ || writing_ || watching_ || !on_end_) return;
    std::function<void()> on_end = std::move(on_end_);
    on_end_ = nullptr;
    on_end();
  }

  tcp::socket& socket_;
  const net::any_io_executor executor_;
  std::string_view header_;  // empty once sent
  bool chunked_;
  bool writing_ = false;
  bool watching_ = false;
  bool ended_ = false;
  bool first_write_ = false;
  std::atomic<bool> wake_posted_{false};
  std::array<char, 20> size_{};  // the chunk-size line of the write in flight
  std::stop_token server_stop_;
  std::function<void()> on_end_;
  std::stop_source stop_;
  std::optional<std::stop_callback<StopOnServerStop>> on_server_stop_;
  events::SubscriptionPtr sub_;
  std::string out_;  // the stream's own bytes of the write in flight, before the events
  // The events whose frames the write in flight sends (shared with every other stream), and
  // the pieces of that write. One event's fit inline, the common case of a live stream.
  boost::container::small_vector<events::EventPtr, 1> held_;
  boost::container::small_vector<net::const_buffer, 4 + kFramePieces> buffers_;

  metrics::StreamClient counted_;  // one connected client while the stream exists
};

}  // namespace

std::string_view SSEReplyHeader(unsigned version) { return version >= 11 ? kHeader11 : kHeader10; }

void AppendFrame(std::string& out, std::string_view event_type, const events::Data& data) {
  out += "event: ";
  out += event_type;
  out += "\ndata: ";
  events::AppendDataJSON(out, data);
  out += "\n\n";
}

void SSEHandler::ServeHTTP(tcp::socket& socket, unsigned version, std::stop_token server_stop,
                           std::function<void()> on_end) const {
  std::make_shared<Stream>(socket, version, std::move(server_stop), std::move(on_end))
      ->Start(*eventBus_);
}

std::unique_ptr<SSEHandler> NewSSEHandler(events::Bus& bus) {
  return std::make_unique<SSEHandler>(bus);
}

}  // namespace korvane::api
