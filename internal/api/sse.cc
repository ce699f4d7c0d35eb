#include "internal/api/sse.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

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

// Upper bounds on the frames gathered into one write.
constexpr std::size_t kMaxBatchBytes = 256 * 1024;
constexpr std::size_t kMaxBatchFrames = 256;
// Streams sent to in one handler of their context.
constexpr std::size_t kStreamsPerSlice = 256;
// Frames a stream with a write in flight keeps for its next one; beyond, it loses them.
constexpr std::size_t kQueueCapacity = events::kSubscriptionCapacity;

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
constexpr std::string_view kLastChunk = "0\r\n\r\n";

void appendChunk(std::string& out, std::string_view body) {
  fmt::format_to(std::back_inserter(out), "{:x}\r\n", body.size());
  out += body;
  out += "\r\n";
}

// A stream's first write, the same for every stream of a version: the reply header and the
// "connected" frame (in one chunk for HTTP/1.1).
std::string_view firstWrite(unsigned version) {
  static const std::array<std::string, 2> first = [] {
    std::string connected;
    AppendFrame(connected, "connected", {{"message", std::string("SSE connection established")}});
    std::string v10(kHeader10);
    v10 += connected;
    std::string v11(kHeader11);
    appendChunk(v11, connected);
    return std::array<std::string, 2>{std::move(v10), std::move(v11)};
  }();
  return first[version >= 11 ? 1 : 0];
}

// One bus event's frame "event: <type>\ndata: <data JSON>\n\n", made once for every stream
// of the server, inside its HTTP/1.1 chunk "<size>\r\n<frame>\r\n"; an HTTP/1.0 stream sends
// the frame alone. Streams share it and hold it until their write is done.
struct Frame {
  std::string chunk;
  std::size_t frame_from = 0;
  std::size_t frame_size = 0;
  std::uint64_t seq = 0;  // the order of delivery
  events::EventID id{};   // for the line of a stream that loses it

  [[nodiscard]] net::const_buffer Bytes(bool chunked) const {
    return chunked ? net::buffer(chunk) : net::buffer(chunk.data() + frame_from, frame_size);
  }
};
using FramePtr = std::shared_ptr<const Frame>;

FramePtr makeFrame(const events::Event& event, std::uint64_t seq) {
  const std::string& data = event.EncodedData();
  const std::size_t size = 7 + event.type.size() + 7 + data.size() + 2;
  auto frame = std::make_shared<Frame>();
  std::string& c = frame->chunk;
  c.reserve(size + 24);
  fmt::format_to(std::back_inserter(c), "{:x}\r\n", size);
  frame->frame_from = c.size();
  frame->frame_size = size;
  c += "event: ";
  c += event.type;
  c += "\ndata: ";
  c += data;
  c += "\n\n\r\n";
  frame->seq = seq;
  frame->id = event.id;
  return frame;
}

void logDropped(const Frame& frame) {
  metrics::OnDropped();
  logging::Logf("Event channel full, dropping event: {}", frame.id.View());
}

class BusStream;

// The bus streams of one I/O context. The hub offers it each frame from the publishing
// thread; one post to the context then sends the frames that came meanwhile to every stream
// of the context, on the context's thread.
class Fan : public std::enable_shared_from_this<Fan> {
 public:
  explicit Fan(net::any_io_executor executor) : executor_(std::move(executor)) {}

  // From the publishing thread, under the bus lock. True when Wake is to post the run.
  bool Offer(const FramePtr& frame) {
    std::lock_guard lock(mu_);
    last_seq_ = frame->seq;
    if (members_ == 0) return false;
    if (incoming_.size() >= kQueueCapacity) {
      // The context has not come round for a whole queue's worth: every stream of it loses
      // this one, as its own full queue would have.
      for (std::size_t i = 0; i < members_; ++i) logDropped(*frame);
      return false;
    }
    incoming_.push_back(frame);
    if (posted_) return false;
    posted_ = due_ = true;
    return true;
  }

  // After the bus lock: posts the run while the context has streams (and so still runs).
  void Wake() {
    std::lock_guard lock(mu_);
    if (!due_) return;
    due_ = false;
    if (members_ == 0) {
      incoming_.clear();
      posted_ = false;
      return;
    }
    net::post(executor_, [self = shared_from_this()] { self->run(); });
  }

  [[nodiscard]] std::size_t Members() {
    std::lock_guard lock(mu_);
    return members_;
  }
  [[nodiscard]] const net::any_io_executor& Executor() const { return executor_; }

  // On the context: `stream` takes every frame offered from now on. Returns the sequence of
  // the last frame offered before.
  std::uint64_t Join(BusStream* stream, std::size_t& index);
  // On the context; `index` is the stream's from Join, kept up to date by Leave.
  void Leave(std::size_t index);
  // On the context: the streams of `stop` end when it is requested.
  void WatchStop(const std::stop_token& stop);

 private:
  struct OnStop {
    std::weak_ptr<Fan> fan;
    std::stop_token token;
    void operator()() const;
  };
  // Sends a batch of frames to the streams a slice at a time, posting the next slice, so that
  // the context's other work (a reply, another request) waits for one slice, not all.
  // `whole`: the batch in progress and what came meanwhile, without a pause.
  void run(bool whole = false);
  void stopRequested(const std::stop_token& stop);

  const net::any_io_executor executor_;
  std::mutex mu_;
  std::vector<FramePtr> incoming_;  // guarded by mu_
  std::size_t members_ = 0;         // guarded by mu_
  std::uint64_t last_seq_ = 0;      // guarded by mu_
  bool posted_ = false;             // guarded by mu_: a run is posted or about to be
  bool due_ = false;                // guarded by mu_: Wake is to post it
  // On the context's thread:
  std::vector<BusStream*> streams_;
  std::vector<FramePtr> batch_;
  std::size_t next_ = 0;  // streams_[0, next_) have yet to see batch_
  struct Watched {
    std::stop_token token;
    std::unique_ptr<std::stop_callback<OnStop>> callback;
  };
  std::vector<Watched> stops_;  // one per server stop token of its streams
};

// One open stream. Runs on its socket's executor; owned by the handlers of its pending
// operations, listed (not owned) by its fan. An idle stream holds no buffer: a frame goes out
// at once with a non-blocking send, and only a send the socket cannot take whole leaves a
// write in flight, with the frames that come meanwhile queued behind it.
class BusStream : public std::enable_shared_from_this<BusStream> {
 public:
  BusStream(tcp::socket& socket, unsigned version, std::shared_ptr<Fan> fan,
            std::stop_token server_stop, std::function<void()> on_end)
      : socket_(socket),
        fan_(std::move(fan)),
        server_stop_(std::move(server_stop)),
        on_end_(std::move(on_end)),
        version_(version) {}
  BusStream(const BusStream&) = delete;
  BusStream& operator=(const BusStream&) = delete;
  ~BusStream() {
    if (!ended_) fan_->Leave(index_);
  }

  void Start() {
    error_code ignored;
    socket_.non_blocking(true, ignored);  // sends never wait; the client's input is drained
    seen_ = fan_->Join(this, index_);
    fan_->WatchStop(server_stop_);
    sendRaw(firstWrite(version_), /*first=*/true);
    watch();
    if (server_stop_.stop_requested()) StopRequested();
  }

  // On the executor: the frames offered since the last run, in order.
  void Deliver(std::span<const FramePtr> batch) {
    if (ended_ || closing_) return;
    while (!batch.empty() && batch.front()->seq <= seen_) batch = batch.subspan(1);
    if (batch.empty()) return;
    seen_ = batch.back()->seq;
    if (writing()) {
      for (const FramePtr& frame : batch) enqueue(frame);
      return;
    }
    sendFrames(batch);
  }

  void StopRequested() {
    if (ended_) return;
    closing_ = true;
    if (!writing()) end(End::kClosed);
  }

  [[nodiscard]] const std::stop_token& ServerStop() const { return server_stop_; }
  void SetIndex(std::size_t index) { index_ = index; }

 private:
  // A write the socket did not take at once: what is left of it, and what came meanwhile.
  struct Pending {
    bool writing = false;
    bool first = false;                   // the write in flight is the stream's first
    std::vector<FramePtr> held;           // the frames the write in flight sends
    std::vector<net::const_buffer> rest;  // its bytes not yet sent
    std::deque<FramePtr> queue;           // for the next write
  };

  [[nodiscard]] bool chunked() const { return version_ >= 11; }
  [[nodiscard]] bool writing() const { return pending_ && pending_->writing; }
  Pending& pending() {
    if (!pending_) pending_ = std::make_unique<Pending>();
    return *pending_;
  }

  void enqueue(const FramePtr& frame) {
    Pending& p = pending();
    if (p.queue.size() >= kQueueCapacity) return logDropped(*frame);
    p.queue.push_back(frame);
  }

  // Sends what the socket takes now; would-block counts as nothing sent.
  std::size_t trySend(std::span<const net::const_buffer> buffers, error_code& ec) {
    const std::size_t n = socket_.write_some(buffers, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      ec = {};
      return 0;
    }
    return ec ? 0 : n;
  }

  // Leaves `rest` minus its first `sent` bytes in flight.
  void sendRest(std::span<const net::const_buffer> buffers, std::size_t sent, bool first) {
    Pending& p = pending();
    p.rest.clear();
    for (net::const_buffer b : buffers) {
      if (sent >= b.size()) {
        sent -= b.size();
        continue;
      }
      p.rest.push_back(b + sent);
      sent = 0;
    }
    p.writing = true;
    p.first = first;
    net::async_write(socket_, p.rest, [self = shared_from_this()](error_code ec, std::size_t) {
      self->written(ec);
    });
  }

  // Bytes of our own (the first write, the last chunk). A failed first write is not
  // reported: the watch or the next write notices the client.
  void sendRaw(std::string_view bytes, bool first) {
    const net::const_buffer buffer = net::buffer(bytes);
    error_code ec;
    const std::size_t sent = trySend({&buffer, 1}, ec);
    if (ec || sent == bytes.size()) return;
    sendRest({&buffer, 1}, sent, first);
  }

  // The frames in order, in gathered writes; a write the socket does not take whole stays
  // in flight and the frames after it wait in the queue.
  void sendFrames(std::span<const FramePtr> frames) {
    std::array<net::const_buffer, kMaxBatchFrames> buffers;
    while (!frames.empty()) {
      std::size_t count = 0;
      std::size_t bytes = 0;
      while (count < frames.size() && count < kMaxBatchFrames && bytes < kMaxBatchBytes) {
        buffers[count] = frames[count]->Bytes(chunked());
        bytes += buffers[count].size();
        ++count;
      }
      error_code ec;
      const std::size_t sent = trySend({buffers.data(), count}, ec);
      if (ec) {
        logging::Logf("Failed to send SSE event: {}", ec.message());
        return end(End::kWriteFailed);
      }
      if (sent < bytes) {
        Pending& p = pending();
        p.held.assign(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(count));
        sendRest({buffers.data(), count}, sent, /*first=*/false);
        for (const FramePtr& frame : frames.subspan(count)) enqueue(frame);
        return;
      }
      frames = frames.subspan(count);
    }
  }

  void written(const error_code& ec) {
    Pending& p = *pending_;
    p.writing = false;
    p.held.clear();
    p.rest.clear();
    if (ended_) return finishIfIdle();
    if (ec && !p.first) {
      logging::Logf("Failed to send SSE event: {}", ec.message());
      return end(End::kWriteFailed);
    }
    if (!p.queue.empty()) {
      std::vector<FramePtr> next(std::make_move_iterator(p.queue.begin()),
                                 std::make_move_iterator(p.queue.end()));
      p.queue.clear();
      sendFrames(next);
      if (ended_ || writing()) return;
    }
    pending_.reset();  // an idle stream keeps no buffer
    if (closing_) end(End::kClosed);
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
    fan_->Leave(index_);
    if (how == End::kGone || how == End::kClosed) logging::Line("SSE client disconnected");
    error_code ignored;
    socket_.cancel(ignored);  // the pending wait, and a write still in flight
    // Closed by the server (shutdown) rather than by the client: end the body properly.
    if (how == End::kClosed && chunked() && !writing()) sendRaw(kLastChunk, /*first=*/false);
    finishIfIdle();
  }

  void finishIfIdle() {
    if (!ended_ || writing() || watching_ || !on_end_) return;
    pending_.reset();
    std::function<void()> on_end = std::move(on_end_);
    on_end_ = nullptr;
    on_end();
  }

  tcp::socket& socket_;
  const std::shared_ptr<Fan> fan_;
  const std::stop_token server_stop_;
  std::function<void()> on_end_;
  std::unique_ptr<Pending> pending_;  // only while a write is in flight
  // Frames up to this sequence came before the stream or were taken by it: a frame reaches a
  // stream once, however the fan's list moved meanwhile.
  std::uint64_t seen_ = 0;
  std::size_t index_ = 0;  // in the fan's list
  const unsigned version_;
  bool watching_ = false;
  bool ended_ = false;
  bool closing_ = false;           // the server stops: end once what is queued is sent
  metrics::StreamClient counted_;  // one connected client while the stream exists
};

std::uint64_t Fan::Join(BusStream* stream, std::size_t& index) {
  index = streams_.size();
  streams_.push_back(stream);
  std::lock_guard lock(mu_);
  ++members_;
  return last_seq_;
}

void Fan::Leave(std::size_t index) {
  {
    std::lock_guard lock(mu_);
    --members_;
  }
  if (index + 1 != streams_.size()) {
    streams_[index] = streams_.back();
    streams_[index]->SetIndex(index);
  }
  streams_.pop_back();
}

void Fan::OnStop::operator()() const {
  std::shared_ptr<Fan> self = fan.lock();
  if (!self) return;
  net::post(self->executor_, [weak = fan, stop = token] {
    if (std::shared_ptr<Fan> f = weak.lock()) f->stopRequested(stop);
  });
}

void Fan::WatchStop(const std::stop_token& stop) {
  if (!stop.stop_possible()) return;
  for (const Watched& watched : stops_) {
    if (watched.token == stop) return;
  }
  stops_.push_back(Watched{stop, nullptr});
  stops_.back().callback =
      std::make_unique<std::stop_callback<OnStop>>(stop, OnStop{weak_from_this(), stop});
}

void Fan::run(bool whole) {
  do {
    if (next_ == 0) {
      batch_.clear();
      std::lock_guard lock(mu_);
      batch_.swap(incoming_);
      posted_ = false;
      if (batch_.empty()) return;
      next_ = streams_.size();
    }
    // From the back: a stream that ends leaves, and the last one takes its place.
    const std::size_t from = std::min(next_, streams_.size());
    const std::size_t to = whole || from < kStreamsPerSlice ? 0 : from - kStreamsPerSlice;
    for (std::size_t i = from; i-- > to;) {
      if (i < streams_.size()) streams_[i]->Deliver(batch_);
    }
    next_ = to;
  } while (whole);
  if (next_ > 0) net::post(executor_, [self = shared_from_this()] { self->run(); });
}

void Fan::stopRequested(const std::stop_token& stop) {
  run(/*whole=*/true);  // what was published before the stop goes out first
  for (std::size_t i = streams_.size(); i-- > 0;) {
    if (i < streams_.size() && streams_[i]->ServerStop() == stop) streams_[i]->StopRequested();
  }
}

}  // namespace

// The bus's tap for every bus stream of a server: makes each event's frame once and offers it
// to the fan of every I/O context with streams.
class SSEHub : public events::Tap {
 public:
  bool Offer(const events::EventPtr& event) override {
    if (!events::OnBusStream(event->type)) return false;
    ++seq_;  // under the bus lock, like every Offer
    std::lock_guard lock(mu_);
    FramePtr frame;
    bool wake = false;
    for (const std::shared_ptr<Fan>& fan : fans_) {
      if (fan->Members() == 0) continue;
      if (!frame) frame = makeFrame(*event, seq_);
      wake = fan->Offer(frame) || wake;
    }
    return wake;
  }

  void Wake() override {
    std::lock_guard lock(mu_);
    for (const std::shared_ptr<Fan>& fan : fans_) fan->Wake();
  }

  [[nodiscard]] std::size_t Listeners() const override {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const std::shared_ptr<Fan>& fan : fans_) n += fan->Members();
    return n;
  }

  // The fan of `executor`'s I/O context, made on its first stream.
  std::shared_ptr<Fan> FanFor(const net::any_io_executor& executor) {
    const void* context = &net::query(executor, net::execution::context);
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < fans_.size(); ++i) {
      if (contexts_[i] == context) return fans_[i];
    }
    contexts_.push_back(context);
    return fans_.emplace_back(std::make_shared<Fan>(executor));
  }

 private:
  std::uint64_t seq_ = 0;  // under the bus lock
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Fan>> fans_;  // guarded by mu_
  std::vector<const void*> contexts_;       // guarded by mu_: the context of each fan
};

std::string_view SSEReplyHeader(unsigned version) { return version >= 11 ? kHeader11 : kHeader10; }

void AppendFrame(std::string& out, std::string_view event_type, const events::Data& data) {
  out += "event: ";
  out += event_type;
  out += "\ndata: ";
  events::AppendDataJSON(out, data);
  out += "\n\n";
}

SSEHandler::SSEHandler(events::Bus& bus)
    : hub_(std::make_shared<SSEHub>()), tap_(bus.AddTap(hub_)) {}

SSEHandler::~SSEHandler() = default;

void SSEHandler::ServeHTTP(tcp::socket& socket, unsigned version, std::stop_token server_stop,
                           std::function<void()> on_end) const {
  std::make_shared<BusStream>(socket, version, hub_->FanFor(socket.get_executor()),
                              std::move(server_stop), std::move(on_end))
      ->Start();
}

std::unique_ptr<SSEHandler> NewSSEHandler(events::Bus& bus) {
  return std::make_unique<SSEHandler>(bus);
}

}  // namespace korvane::api
