#include "internal/api/event_stream.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/container/small_vector.hpp>
#include <charconv>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/api/repos.h"
#include "internal/api/sse.h"
#include "internal/base/int64.h"
#include "internal/metrics/hooks.h"

namespace korvane::api {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using net::ip::tcp;

// Upper bound on the frames gathered into one write (at least one frame is taken).
constexpr std::size_t kMaxBatchBytes = 64 * 1024;
// Frames up to this size are copied into the write, so that a batch of log lines goes out as
// one buffer; larger ones are sent from the ring's own copy, shared by every stream. A
// client that never reads thus holds at most one batch of small frames of its own, and
// references to the large ones.
constexpr std::size_t kCopiedFrameBytes = 4 * 1024;

constexpr std::string_view kRetry = "retry: 2000\n\n";
constexpr std::string_view kReset = "event: reset\ndata: {}\n\n";
constexpr std::string_view kKeepAlive = ": keep-alive\n\n";

// The events of a repository's pipeline: its status events, its output lines and the changes
// of its environment variables.
const std::vector<std::string>& pipelineTypes() {
  static const std::vector<std::string> types = {
      std::string(events::kDeployStarted), std::string(events::kDeploySuccess),
      std::string(events::kDeployError),   std::string(events::kLog),
      std::string(events::kEnvUpdated),    std::string(events::kSettingsUpdated)};
  return types;
}

// A resume id: decimal digits only, within 64 bits.
std::optional<std::uint64_t> parseID(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

enum class End { kGone, kClosed, kWriteFailed, kOverflow };

// Requests the stream's end on its executor when the server stops.
struct OnServerStop {
  std::function<void()> post_end;
  void operator()() const { post_end(); }
};

class RingStream;

// The idle streams of one I/O context, woken together: the ring wakes the group (one post to
// the context per append, however many of its streams wait), and the group, on the
// context's thread, lets each of them read. Waiting streams are added on that thread only.
class WakeGroup : public events::RingWaiter, public std::enable_shared_from_this<WakeGroup> {
 public:
  explicit WakeGroup(net::any_io_executor executor) : executor_(std::move(executor)) {}

  // On the context's thread, after the ring registered the group for `stream`.
  void Add(const std::shared_ptr<RingStream>& stream) { waiting_.push_back(stream); }

  // From the appending thread.
  void Wake() override {
    if (posted_.exchange(true, std::memory_order_acq_rel)) return;
    net::post(executor_, [self = shared_from_this()] { self->run(); });
  }

 private:
  void run();

  const net::any_io_executor executor_;
  std::atomic<bool> posted_{false};
  std::vector<std::weak_ptr<RingStream>> waiting_;  // on the context's thread
  std::vector<std::weak_ptr<RingStream>> running_;  // the same; reused between wake-ups
};

// One open stream. Runs on its socket's executor. Owned by the handlers of its pending
// operations; its wake group holds it weakly while it waits. Level-triggered: it reads the
// ring before it waits and after every write, so a wake-up is never lost; what came
// meanwhile goes out in one write.
class RingStream : public std::enable_shared_from_this<RingStream> {
 public:
  RingStream(tcp::socket& socket, unsigned version, events::EventRing& ring,
             const EventStreamPlan& plan, std::chrono::milliseconds keep_alive,
             std::shared_ptr<WakeGroup> group, std::stop_token server_stop,
             std::function<void()> on_end)
      : socket_(socket),
        executor_(socket.get_executor()),
        ring_(ring),
        group_(std::move(group)),
        filter_(plan.filter),
        keep_alive_(keep_alive),
        timer_(socket.get_executor()),
        header_(SSEReplyHeader(version)),
        chunked_(version >= 11),
        server_stop_(std::move(server_stop)),
        on_end_(std::move(on_end)) {}

  void Start(const EventStreamPlan& plan) {
    error_code ignored;
    socket_.non_blocking(true, ignored);  // what the client sends is drained without waiting
    out_.assign(kRetry);
    std::optional<events::RingStart> resume;
    if (plan.last_id) resume = ring_.After(*plan.last_id);
    if (resume) {
      seq_ = resume->seq;
      if (resume->reset) out_ += kReset;
    } else if (plan.current_job_of) {
      seq_ = ring_.CurrentJob(*plan.current_job_of);
    } else {
      seq_ = ring_.End();
    }
    // Whatever the ring holds for the client goes out with the first write.
    if (ring_.ReadFrom(seq_, filter_, frames_, kMaxBatchBytes) ==
        events::EventRing::Read::kOverflow) {
      closing_ = true;  // the ring moved on already: the client comes back for the rest
    }
    std::weak_ptr<RingStream> weak = weak_from_this();
    const net::any_io_executor ex = executor_;
    on_server_stop_.emplace(server_stop_, OnServerStop{[weak, ex] {
                              net::post(ex, [weak] {
                                if (auto self = weak.lock()) self->stopRequested();
                              });
                            }});
    write();
    watch();
    tick();
  }

  // On the executor: the ring has grown since this stream last waited.
  void Woken() {
    waiting_ = false;
    drain();
  }

 private:
  void stopRequested() {
    closing_ = true;
    if (!writing_) end(End::kClosed);
  }

  void drain() {
    if (ended_ || writing_) return;
    if (closing_) return end(End::kClosed);
    out_.clear();
    switch (ring_.ReadFrom(seq_, filter_, frames_, kMaxBatchBytes, group_)) {
      case events::EventRing::Read::kData:
        return write();
      case events::EventRing::Read::kOverflow:
        return end(End::kOverflow);
      case events::EventRing::Read::kIdle:
        if (!waiting_) {
          waiting_ = true;
          group_->Add(shared_from_this());
        }
        return;
    }
  }

  // Sends out_ and then the frames of frames_ as one chunk (with the reply header before the
  // first), in one gathered write: the small frames copied into out_ after its own bytes,
  // the large ones by reference, in their order.
  void write() {
    // The pieces of the body: a run of out_ (from, to) or a large frame (its index).
    struct Piece {
      std::size_t from = 0, to = 0;
      const events::FrameRef* frame = nullptr;
    };
    boost::container::small_vector<Piece, 4> pieces;
    pieces.push_back(Piece{.from = 0, .to = out_.size()});
    for (events::FrameRef& frame : frames_) {
      if (frame.size > kCopiedFrameBytes) {
        pieces.push_back(Piece{.frame = &frame});
        pieces.push_back(Piece{.from = out_.size(), .to = out_.size()});
        continue;
      }
      out_.append(frame.View());
      pieces.back().to = out_.size();
      frame = {};  // copied: the reference goes now
    }
    std::size_t bytes = 0;
    for (const Piece& p : pieces) bytes += p.frame ? p.frame->size : p.to - p.from;
    std::string_view size;
    if (chunked_) {
      auto r = fmt::format_to_n(size_.data(), size_.size(), "{:x}\r\n", bytes);
      size = std::string_view(size_.data(), r.out);
    }
    buffers_.clear();
    buffers_.push_back(net::buffer(header_));
    buffers_.push_back(net::buffer(size));
    for (const Piece& p : pieces) {
      if (p.frame) {
        buffers_.push_back(net::buffer(p.frame->View()));
      } else if (p.to > p.from) {
        buffers_.push_back(net::buffer(out_.data() + p.from, p.to - p.from));
      }
    }
    buffers_.push_back(net::buffer(chunked_ ? std::string_view("\r\n") : std::string_view()));
    header_ = {};
    writing_ = true;
    wrote_ = true;
    net::async_write(socket_, buffers_, [self = shared_from_this()](error_code ec, std::size_t) {
      self->written(ec);
    });
  }

  void written(const error_code& ec) {
    writing_ = false;
    // An idle stream keeps no buffer, and no frame once it is sent.
    std::string().swap(out_);
    std::vector<events::FrameRef>().swap(frames_);
    decltype(buffers_)().swap(buffers_);
    if (ended_) return finishIfIdle();
    if (ec) return end(End::kWriteFailed);
    drain();
  }

  // Every keep-alive period: a comment when nothing was sent since the last one.
  void tick() {
    timing_ = true;
    timer_.expires_after(keep_alive_);
    timer_.async_wait([self = shared_from_this()](error_code ec) { self->ticked(ec); });
  }

  void ticked(const error_code& ec) {
    timing_ = false;
    if (ended_ || ec) return finishIfIdle();
    if (!wrote_ && !writing_ && !closing_) {
      out_.assign(kKeepAlive);
      write();
    }
    wrote_ = false;
    tick();
  }

  // Waits until the client sends something or closes its side; what it sends is dropped.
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
    error_code ignored;
    socket_.cancel(ignored);  // the pending wait
    timer_.cancel();
    // Ended by the server (shutdown, or a backlog the ring no longer holds): end the body
    // properly, so that the client sees a complete reply and reconnects.
    if ((how == End::kClosed || how == End::kOverflow) && chunked_ && !writing_) {
      out_ = "0\r\n\r\n";
      chunked_ = false;  // the closing chunk goes out as it is
      write();
    }
    finishIfIdle();
  }

  void finishIfIdle() {
    if (!ended_ || writing_ || watching_ || timing_ || !on_end_) return;
    std::function<void()> on_end = std::move(on_end_);
    on_end_ = nullptr;
    on_end();
  }

  tcp::socket& socket_;
  const net::any_io_executor executor_;
  events::EventRing& ring_;
  const std::shared_ptr<WakeGroup> group_;
  const events::RingFilter filter_;
  const std::chrono::milliseconds keep_alive_;
  net::steady_timer timer_;
  std::uint64_t seq_ = 0;    // the next ring entry to look at
  std::string_view header_;  // empty once sent
  bool chunked_;
  bool writing_ = false;
  bool watching_ = false;
  bool timing_ = false;
  bool ended_ = false;
  bool closing_ = false;         // end once the write in flight is done
  bool wrote_ = false;           // something was sent since the last keep-alive tick
  bool waiting_ = false;         // in its group's list of waiting streams
  std::array<char, 20> size_{};  // the chunk-size line of the write in flight
  std::stop_token server_stop_;
  std::function<void()> on_end_;
  std::optional<std::stop_callback<OnServerStop>> on_server_stop_;
  std::string out_;  // the stream's own bytes of the write in flight, before the frames
  // The ring's frames the write in flight sends: the large ones by reference, shared with
  // the ring and with every other stream, so a client's backlog costs no copy of them. What
  // a client has not taken yet stays in the ring, whose byte bound (16 MiB) is thus the
  // bound of every client's backlog: one that falls further behind is ended (kOverflow).
  std::vector<events::FrameRef> frames_;
  boost::container::small_vector<net::const_buffer, 8> buffers_;  // the pieces of that write
  metrics::StreamClient counted_;  // one connected client while the stream exists
};

void WakeGroup::run() {
  posted_.store(false, std::memory_order_release);
  running_.swap(waiting_);
  for (const std::weak_ptr<RingStream>& weak : running_) {
    if (std::shared_ptr<RingStream> stream = weak.lock()) stream->Woken();
  }
  running_.clear();
}

}  // namespace

// The wake group of each I/O context that has streams, by the context's address. A group
// lives while a stream of its context does; the map keeps it weakly.
struct EventStreams::Groups {
  std::mutex mu;
  std::unordered_map<const void*, std::weak_ptr<WakeGroup>> by_context;  // guarded by mu

  std::shared_ptr<WakeGroup> For(const net::any_io_executor& executor) {
    const void* context = &net::query(executor, net::execution::context);
    std::lock_guard lock(mu);
    std::weak_ptr<WakeGroup>& slot = by_context[context];
    std::shared_ptr<WakeGroup> group = slot.lock();
    if (!group) {
      group = std::make_shared<WakeGroup>(executor);
      slot = group;
    }
    return group;
  }
};

EventStreams::EventStreams(events::EventRing& ring, EventStreamOptions options)
    : ring_(&ring), options_(options), groups_(std::make_unique<Groups>()) {}

EventStreams::~EventStreams() = default;

model::Result<EventStreamPlan> PlanEventStream(Stream stream, std::int64_t repo_id,
                                               std::string_view query,
                                               const std::string_view* last_event_id) {
  EventStreamPlan plan;
  if (stream == Stream::kRepoLog) {
    plan.filter.repo_id = repo_id;
    plan.filter.types = pipelineTypes();
    plan.current_job_of = repo_id;
  } else {
    if (const std::string repo = queryValue(query, "repo_id"); !repo.empty()) {
      std::expected<std::int64_t, base::ParseIntError> id = base::ParseInt64(repo);
      if (!id) return model::Fail("Invalid repo ID");
      plan.filter.repo_id = *id;
    }
    const std::string types = queryValue(query, "type");
    for (std::size_t from = 0; from <= types.size();) {
      const std::size_t comma = std::min(types.find(',', from), types.size());
      if (comma > from) plan.filter.types.push_back(types.substr(from, comma - from));
      from = comma + 1;
    }
  }
  // A header that is present but empty counts as absent, so the query's value applies.
  plan.last_id = last_event_id != nullptr && !last_event_id->empty()
                     ? parseID(*last_event_id)
                     : parseID(queryValue(query, "last_event_id"));
  return plan;
}

void EventStreams::Serve(tcp::socket& socket, unsigned version, const EventStreamPlan& plan,
                         std::stop_token server_stop, std::function<void()> on_end) const {
  auto stream = std::make_shared<RingStream>(socket, version, *ring_, plan, options_.keep_alive,
                                             groups_->For(socket.get_executor()),
                                             std::move(server_stop), std::move(on_end));
  stream->Start(plan);
}

}  // namespace korvane::api
