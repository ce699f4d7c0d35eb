#pragma once

// Events shared by every instance on one PostgreSQL database. Each instance writes its events
// to the table `events` (ids from the sequence `event_ids`) and announces them with NOTIFY;
// each instance listens and hands every event, its own included, to its ring, its bus and
// its job log, so that the streams of every instance carry the same events with the same ids.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/db/postgres/pg.h"
#include "internal/events/bus.h"
#include "internal/events/ring.h"
#include "internal/model/error.h"

namespace korvane::cluster {

inline constexpr std::string_view kEventsChannel = "korvane_events";
// NOTIFY refuses payloads of this many bytes or more; longer batches are announced by their
// id range and read from the table.
inline constexpr std::size_t kNotifyLimit = 8000;
// The advisory lock the writers take per batch, so that ids commit in their order.
inline constexpr std::int64_t kEventsLockKey = 0x6b6f7276'65767473;  // "korvevts"

// Where an event came from: the bus (the HTTP handlers) or the pipeline (the workers).
enum class Origin { kBus, kPipeline };

// An event as the listener hands it on.
struct RelayedEvent {
  std::uint64_t id = 0;
  std::string instance{};
  Origin origin = Origin::kBus;
  events::EventPtr event{};
};

// What the listener feeds. Every member may be empty.
struct RelaySinks {
  events::EventRing* ring = nullptr;  // every event, with its id
  events::Bus* bus = nullptr;         // bus-origin events, through Deliver
  // Other instances' events, in id order (this instance's pipeline events are recorded by
  // its own drainer).
  std::function<void(std::span<const events::EventPtr>)> foreign{};
  // Called for every event after the others had it (e.g. to wake a pass that waits for work).
  std::function<void(const RelayedEvent&)> on_event{};
};

struct RelayOptions {
  std::string instance{};                // this instance's name, kept with its events
  std::size_t outbox_capacity = 100000;  // events kept while the database is away
  std::size_t batch_max = 256;           // events per transaction
  std::size_t keep_rows = 20000;         // the newest rows kept when pruning
  std::size_t prune_every = 2000;        // events written between two prunes
  std::chrono::milliseconds retry_min{50};
  std::chrono::milliseconds retry_max{2000};
};

// The outbox (a thread writing this instance's events) and the listener (a thread with its
// own connection, LISTENing). Thread-safe.
class Relay {
 public:
  Relay(std::string conninfo, RelayOptions options, RelaySinks sinks);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Connects the listener, LISTENs, primes the ring with the newest events of the table (up
  // to its count bound), then starts both threads. Error: the database's, when any of that
  // fails.
  [[nodiscard]] model::Status Start();
  // Queues events for the table (the bus hook, the drainer's consumer). Never waits; a full
  // outbox drops its oldest event with a log line.
  void Publish(events::EventPtr event);
  void PublishPipeline(std::span<const events::EventPtr> batch);
  // Waits up to `wait` for the outbox to be written out, then stops both threads. Later
  // publications are dropped.
  void Stop(std::chrono::milliseconds wait = std::chrono::seconds(5));

  // Events queued and not yet written.
  [[nodiscard]] std::size_t Pending() const;
  // Events the full outbox dropped.
  [[nodiscard]] std::uint64_t Dropped() const;
  // The id of the latest event the listener handed on (primed ones included).
  [[nodiscard]] std::uint64_t LastSeen() const;
  // Waits up to `wait` until the listener has handed on the event with id `id` or a later one.
  [[nodiscard]] bool WaitSeen(std::uint64_t id, std::chrono::milliseconds wait) const;
  // Waits up to `wait` until the outbox is empty.
  [[nodiscard]] bool WaitWritten(std::chrono::milliseconds wait) const;

 private:
  struct Queued {
    std::uint64_t seq = 0;  // position in the outbox, for taking out what was written
    Origin origin = Origin::kBus;
    events::EventPtr event{};
  };

  void enqueue(Origin origin, std::span<const events::EventPtr> batch);
  void outboxLoop(std::stop_token stop);
  // Writes `batch` in one transaction; "lost" is set when the connection went away, so that
  // whether it committed is unknown.
  [[nodiscard]] model::Status writeBatch(std::span<const Queued> batch, bool& lost);
  // After a lost connection: whether the batch that began with this instance's event
  // `event_id` is in the table (a batch commits whole or not at all).
  [[nodiscard]] model::Result<bool> landed(const std::string& event_id);
  void prune();
  // Takes the written events out of the outbox.
  void written(std::uint64_t last_seq);

  void listenLoop(std::stop_token stop);
  // A new listener connection that LISTENs. Error: the database's.
  [[nodiscard]] model::Status listen();
  // Reads every event with an id above the last one seen, in id order, and hands them on.
  [[nodiscard]] model::Status catchUp();
  [[nodiscard]] model::Status prime();
  [[nodiscard]] model::Status handlePayload(std::string_view payload);
  // Hands `events` (ascending ids) on; those not above the last one seen are left out.
  void handOn(std::vector<RelayedEvent>& events);
  // Waits `delay` or until stop; false on stop.
  bool pause(std::stop_token& stop, std::chrono::milliseconds delay);

  const std::string conninfo_;
  const RelayOptions options_;
  const RelaySinks sinks_;

  mutable std::mutex mu_;
  mutable std::condition_variable_any changed_;  // the outbox or the last seen id changed
  std::deque<Queued> outbox_;                    // guarded by mu_
  std::uint64_t next_seq_ = 0;                   // guarded by mu_
  std::uint64_t dropped_ = 0;                    // guarded by mu_
  std::uint64_t last_seen_ = 0;                  // guarded by mu_
  bool stopping_ = false;                        // guarded by mu_: Stop has begun

  // Owned by the outbox thread.
  std::unique_ptr<db::PgConnection> writer_;
  std::size_t since_prune_ = 0;
  // Owned by the listener thread (and by Start before the thread).
  std::unique_ptr<db::PgConnection> listener_;

  std::stop_source outbox_stop_;
  std::jthread outbox_thread_;
  std::jthread listen_thread_;
};

}  // namespace korvane::cluster
