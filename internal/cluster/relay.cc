#include "internal/cluster/relay.h"

#include <poll.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <optional>
#include <utility>

#include "internal/events/codec.h"
#include "internal/logging/log.h"
#include "internal/model/json.h"

namespace korvane::cluster {
namespace {

using model::Result;
using model::Status;

constexpr std::string_view kColumns =
    "id, instance, origin, event_id, type, repo_id, data, timestamp";
// Rows read per query while catching up.
constexpr std::int64_t kCatchUpRows = 1000;
// How long the listener waits on its socket before it looks at its stop token again.
constexpr int kListenPollMillis = 200;
// A batch refused this many times over a sound connection is dropped (a row the database
// will never take must not hold up the rest).
constexpr int kMaxRefusals = 3;

// The ids of a batch come from one reservation on the sequence, taken under the advisory
// lock, so that ids commit in their order on every instance: row n (from 1) of the batch gets
// last - count + n. The announcement says where the rows are: inline ("rows <first> <json>")
// or by range ("ids <first> <last>").
constexpr std::string_view kInsertHead = R"(WITH r AS MATERIALIZED (
  SELECT setval('event_ids', nextval('event_ids') + $1::bigint - 1) AS last),
ins AS (
  INSERT INTO events (id, instance, origin, event_id, type, repo_id, data, timestamp)
  SELECT r.last - $1::bigint + u.n, $3, u.e->>0, u.e->>1, u.e->>2, (u.e->>3)::bigint, u.e->>4,
         u.e->>5
  FROM r, json_array_elements($2::json) WITH ORDINALITY AS u(e, n))
)";
constexpr std::string_view kNotifyInline =
    "SELECT r.last, pg_notify('korvane_events', 'rows ' || (r.last - $1::bigint + 1) || ' ' || "
    "$4::text) FROM r";
constexpr std::string_view kNotifyRange =
    "SELECT r.last, pg_notify('korvane_events', 'ids ' || (r.last - $1::bigint + 1) || ' ' || "
    "r.last) FROM r";

std::string_view originText(Origin origin) { return origin == Origin::kBus ? "bus" : "pipeline"; }

// A JSON array of the batch's rows: [origin, event_id, type, repo_id, data, timestamp].
template <typename Items, typename Get>
std::string rowsJSON(const Items& items, const Get& get) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    const auto& [origin, event] = get(item);
    const events::EventRow row = events::ToRow(*event);
    if (!first) out += ',';
    first = false;
    out += '[';
    model::json::AppendString(out, originText(origin));
    out += ',';
    model::json::AppendString(out, row.event_id);
    out += ',';
    model::json::AppendString(out, row.type);
    out += ',';
    model::json::AppendInt(out, row.repo_id);
    out += ',';
    model::json::AppendString(out, row.data);
    out += ',';
    model::json::AppendString(out, row.timestamp);
    out += ']';
  }
  out += ']';
  return out;
}

Result<std::uint64_t> parseID(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return model::Fail(fmt::format("bad event id \"{}\"", text));
  }
  return v;
}

Result<RelayedEvent> relayedOf(std::uint64_t id, std::string instance, std::string_view origin,
                               events::EventRow row) {
  Result<events::EventPtr> event = events::FromRow(row);
  if (!event) return std::unexpected(event.error());
  return RelayedEvent{.id = id,
                      .instance = std::move(instance),
                      .origin = origin == "bus" ? Origin::kBus : Origin::kPipeline,
                      .event = std::move(*event)};
}

// The events of rows read with kColumns, in the order read.
Result<std::vector<RelayedEvent>> scanRows(const db::PgResult& result) {
  std::vector<RelayedEvent> out;
  out.reserve(static_cast<std::size_t>(result.Rows()));
  for (int i = 0; i < result.Rows(); ++i) {
    Result<std::int64_t> id = result.Int64(i, 0);
    if (!id) return std::unexpected(id.error());
    Result<std::int64_t> repo_id = result.Int64(i, 5);
    if (!repo_id) return std::unexpected(repo_id.error());
    events::EventRow row{.event_id = std::string(result.Text(i, 3)),
                         .type = std::string(result.Text(i, 4)),
                         .repo_id = *repo_id,
                         .data = std::string(result.Text(i, 6)),
                         .timestamp = std::string(result.Text(i, 7))};
    Result<RelayedEvent> e =
        relayedOf(static_cast<std::uint64_t>(*id), std::string(result.Text(i, 1)),
                  result.Text(i, 2), std::move(row));
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// The events of an inline announcement: "<first> <json>", the JSON being
// {"instance": ..., "rows": [[origin, event_id, type, repo_id, data, timestamp], ...]}.
Result<std::vector<RelayedEvent>> parseInline(std::string_view text) {
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return model::Fail("announcement without rows");
  Result<std::uint64_t> first = parseID(text.substr(0, blank));
  if (!first) return std::unexpected(first.error());
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(text.substr(blank + 1), ec);
  const boost::json::object* object = ec ? nullptr : parsed.if_object();
  const boost::json::value* instance = object ? object->if_contains("instance") : nullptr;
  const boost::json::value* rows = object ? object->if_contains("rows") : nullptr;
  if (!instance || !instance->is_string() || !rows || !rows->is_array()) {
    return model::Fail("announcement rows are not as written");
  }
  std::vector<RelayedEvent> out;
  std::uint64_t id = *first;
  for (const boost::json::value& v : rows->get_array()) {
    const boost::json::array* row = v.if_array();
    if (!row || row->size() != 6 || !(*row)[3].is_int64()) {
      return model::Fail("announcement row is not as written");
    }
    for (std::size_t i : {0, 1, 2, 4, 5}) {
      if (!(*row)[i].is_string()) return model::Fail("announcement row is not as written");
    }
    events::EventRow fields{.event_id = std::string((*row)[1].get_string()),
                            .type = std::string((*row)[2].get_string()),
                            .repo_id = (*row)[3].get_int64(),
                            .data = std::string((*row)[4].get_string()),
                            .timestamp = std::string((*row)[5].get_string())};
    Result<RelayedEvent> e = relayedOf(id++, std::string(instance->get_string()),
                                       std::string_view((*row)[0].get_string()), std::move(fields));
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace

Relay::Relay(std::string conninfo, RelayOptions options, RelaySinks sinks)
    : conninfo_(std::move(conninfo)), options_(std::move(options)), sinks_(std::move(sinks)) {}

Relay::~Relay() { Stop(std::chrono::milliseconds(0)); }

Status Relay::Start() {
  if (Status s = listen(); !s) return s;
  if (Status s = prime(); !s) return s;
  outbox_thread_ = std::jthread([this](std::stop_token stop) { outboxLoop(stop); });
  listen_thread_ = std::jthread([this](std::stop_token stop) { listenLoop(stop); });
  return {};
}

void Relay::Stop(std::chrono::milliseconds wait) {
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    changed_.wait_for(lock, wait, [&] { return outbox_.empty(); });
  }
  if (outbox_thread_.joinable()) {
    outbox_thread_.request_stop();
    outbox_thread_.join();
  }
  if (listen_thread_.joinable()) {
    listen_thread_.request_stop();
    listen_thread_.join();
  }
  std::lock_guard lock(mu_);
  if (!outbox_.empty()) {
    logging::Logf("event outbox: {} events not written at stop", outbox_.size());
    outbox_.clear();
  }
}

void Relay::Publish(events::EventPtr event) {
  enqueue(Origin::kBus, std::span<const events::EventPtr>(&event, 1));
}

void Relay::PublishPipeline(std::span<const events::EventPtr> batch) {
  enqueue(Origin::kPipeline, batch);
}

void Relay::enqueue(Origin origin, std::span<const events::EventPtr> batch) {
  std::uint64_t dropped_now = 0;
  std::string first_dropped;
  {
    std::lock_guard lock(mu_);
    for (const events::EventPtr& event : batch) {
      if (!event) continue;
      if (stopping_) {
        ++dropped_now;
        continue;
      }
      if (outbox_.size() >= options_.outbox_capacity) {
        if (dropped_now == 0) first_dropped = outbox_.front().event->id.String();
        outbox_.pop_front();
        ++dropped_now;
      }
      outbox_.push_back(Queued{.seq = next_seq_++, .origin = origin, .event = event});
    }
    dropped_ += dropped_now;
  }
  changed_.notify_all();
  if (dropped_now > 0) {
    logging::Logf("event outbox full or stopped, dropping {} events (first: {})", dropped_now,
                  first_dropped);
  }
}

std::size_t Relay::Pending() const {
  std::lock_guard lock(mu_);
  return outbox_.size();
}

std::uint64_t Relay::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::uint64_t Relay::LastSeen() const {
  std::lock_guard lock(mu_);
  return last_seen_;
}

bool Relay::WaitSeen(std::uint64_t id, std::chrono::milliseconds wait) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, wait, [&] { return last_seen_ >= id; });
}

bool Relay::WaitWritten(std::chrono::milliseconds wait) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, wait, [&] { return outbox_.empty(); });
}

bool Relay::pause(std::stop_token& stop, std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, stop, delay, [] { return false; });
  return !stop.stop_requested();
}

// ---- the outbox

void Relay::outboxLoop(std::stop_token stop) {
  std::chrono::milliseconds delay = options_.retry_min;
  bool failing = false;
  // The last attempt lost its connection, so it may have committed: its first event and the
  // outbox position of its last (the outbox may have dropped some of it since).
  std::optional<std::pair<std::string, std::uint64_t>> unsure;
  int refusals = 0;
  std::vector<Queued> batch;
  while (!stop.stop_requested()) {
    batch.clear();
    {
      std::unique_lock lock(mu_);
      if (!changed_.wait(lock, stop, [&] { return !outbox_.empty(); })) return;
      const std::size_t n = std::min(outbox_.size(), std::max<std::size_t>(1, options_.batch_max));
      batch.assign(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    auto retry = [&](const model::Error& error) {
      if (!failing) logging::Logf("event outbox: {}; retrying", error.message);
      failing = true;
      if (!pause(stop, delay)) return false;
      delay = std::min(delay * 2, options_.retry_max);
      return true;
    };
    if (!writer_ || !writer_->Healthy()) {
      writer_.reset();
      Result<std::unique_ptr<db::PgConnection>> conn = db::PgConnection::Connect(conninfo_);
      if (!conn) {
        if (!retry(conn.error())) return;
        continue;
      }
      writer_ = std::move(*conn);
    }
    if (unsure) {
      Result<bool> in_table = landed(unsure->first);
      if (!in_table) {
        writer_.reset();
        if (!retry(in_table.error())) return;
        continue;
      }
      const std::uint64_t last_seq = unsure->second;
      unsure.reset();
      if (*in_table) {
        written(last_seq);
        continue;
      }
    }
    bool lost = false;
    Status s = writeBatch(batch, lost);
    if (!s) {
      if (lost) {
        writer_.reset();
        unsure.emplace(batch.front().event->id.String(), batch.back().seq);
        refusals = 0;
      } else if (++refusals >= kMaxRefusals) {
        logging::Logf("event outbox: dropping {} events the database refuses: {}", batch.size(),
                      s.error().message);
        refusals = 0;
        written(batch.back().seq);
        continue;
      }
      if (!retry(s.error())) return;
      continue;
    }
    if (failing) logging::Line("event outbox: writing again");
    failing = false;
    refusals = 0;
    delay = options_.retry_min;
    written(batch.back().seq);
    since_prune_ += batch.size();
    if (since_prune_ >= options_.prune_every) {
      since_prune_ = 0;
      prune();
    }
  }
}

Status Relay::writeBatch(std::span<const Queued> batch, bool& lost) {
  const std::string rows = rowsJSON(batch, [](const Queued& p) {
    return std::pair<Origin, const events::EventPtr&>(p.origin, p.event);
  });
  std::string tail = "{\"instance\":";
  model::json::AppendString(tail, options_.instance);
  tail += ",\"rows\":";
  tail += rows;
  tail += '}';
  // "rows " + up to 20 digits + " " + the JSON must stay under the limit.
  const bool inline_rows = tail.size() + 26 < kNotifyLimit;
  std::vector<db::PgStatement> statements(2);
  statements[0].sql = "SELECT pg_advisory_xact_lock($1)";
  statements[0].args = {std::to_string(kEventsLockKey)};
  statements[1].sql =
      std::string(kInsertHead) + std::string(inline_rows ? kNotifyInline : kNotifyRange);
  statements[1].args = {std::to_string(batch.size()), rows, options_.instance};
  if (inline_rows) statements[1].args.emplace_back(std::move(tail));
  Result<std::vector<db::PgResult>> done = writer_->ExecTransaction(statements);
  if (!done) {
    lost = !writer_->Healthy();
    return std::unexpected(done.error());
  }
  return {};
}

Result<bool> Relay::landed(const std::string& event_id) {
  const db::Arg args[] = {std::string_view(options_.instance), std::string_view(event_id)};
  Result<db::PgResult> r =
      writer_->Exec("SELECT 1 FROM events WHERE instance = $1 AND event_id = $2 LIMIT 1", args);
  if (!r) return std::unexpected(r.error());
  return r->Rows() > 0;
}

void Relay::prune() {
  const db::Arg args[] = {static_cast<std::int64_t>(options_.keep_rows)};
  Result<db::PgResult> r = writer_->Exec(
      "DELETE FROM events WHERE id <= (SELECT id FROM events ORDER BY id DESC OFFSET $1 LIMIT 1)",
      args);
  if (!r) logging::Logf("event outbox: pruning old events failed: {}", r.error().message);
}

void Relay::written(std::uint64_t last_seq) {
  {
    std::lock_guard lock(mu_);
    while (!outbox_.empty() && outbox_.front().seq <= last_seq) outbox_.pop_front();
  }
  changed_.notify_all();
}

// ---- the listener

Status Relay::listen() {
  listener_.reset();
  Result<std::unique_ptr<db::PgConnection>> conn = db::PgConnection::Connect(conninfo_);
  if (!conn) return std::unexpected(conn.error());
  Result<db::PgResult> r = (*conn)->Exec("LISTEN " + std::string(kEventsChannel));
  if (!r) return std::unexpected(r.error());
  listener_ = std::move(*conn);
  return {};
}

Status Relay::prime() {
  const std::size_t bound = sinks_.ring ? sinks_.ring->MaxEvents() : 1;
  const db::Arg args[] = {static_cast<std::int64_t>(bound)};
  Result<db::PgResult> r = listener_->Exec(
      fmt::format("SELECT {} FROM events ORDER BY id DESC LIMIT $1", kColumns), args);
  if (!r) return std::unexpected(r.error());
  Result<std::vector<RelayedEvent>> rows = scanRows(*r);
  if (!rows) return std::unexpected(rows.error());
  std::reverse(rows->begin(), rows->end());
  // Ids up to the one before the oldest primed may belong to events this ring never held.
  const std::uint64_t floor = rows->empty() ? 0 : rows->front().id - 1;
  if (sinks_.ring) {
    std::vector<events::EventRing::Sequenced> primed;
    primed.reserve(rows->size());
    for (const RelayedEvent& e : *rows) primed.push_back({e.id, e.event});
    sinks_.ring->AppendSequenced(primed, floor);
  }
  {
    std::lock_guard lock(mu_);
    last_seen_ = rows->empty() ? 0 : rows->back().id;
  }
  changed_.notify_all();
  return {};
}

Status Relay::catchUp() {
  for (;;) {
    const db::Arg args[] = {static_cast<std::int64_t>(LastSeen()), kCatchUpRows};
    Result<db::PgResult> r = listener_->Exec(
        fmt::format("SELECT {} FROM events WHERE id > $1 ORDER BY id LIMIT $2", kColumns), args);
    if (!r) return std::unexpected(r.error());
    Result<std::vector<RelayedEvent>> rows = scanRows(*r);
    if (!rows) return std::unexpected(rows.error());
    const bool more = static_cast<std::int64_t>(rows->size()) == kCatchUpRows;
    handOn(*rows);
    if (!more) return {};
  }
}

Status Relay::handlePayload(std::string_view payload) {
  if (payload.starts_with("rows ")) {
    Result<std::vector<RelayedEvent>> rows = parseInline(payload.substr(5));
    if (!rows) return std::unexpected(rows.error());
    handOn(*rows);
    return {};
  }
  if (payload.starts_with("ids ")) {
    const std::string_view range = payload.substr(4);
    const std::size_t blank = range.find(' ');
    Result<std::uint64_t> first = parseID(range.substr(0, blank));
    Result<std::uint64_t> last =
        blank == std::string_view::npos ? first : parseID(range.substr(blank + 1));
    if (!first || !last) return model::Fail("announcement range is not as written");
    if (*last <= LastSeen()) return {};
    const db::Arg args[] = {static_cast<std::int64_t>(*first), static_cast<std::int64_t>(*last)};
    Result<db::PgResult> r = listener_->Exec(
        fmt::format("SELECT {} FROM events WHERE id BETWEEN $1 AND $2 ORDER BY id", kColumns),
        args);
    if (!r) return std::unexpected(r.error());
    Result<std::vector<RelayedEvent>> rows = scanRows(*r);
    if (!rows) return std::unexpected(rows.error());
    handOn(*rows);
    return {};
  }
  return model::Fail("announcement of an unknown form");
}

void Relay::handOn(std::vector<RelayedEvent>& relayed) {
  const std::uint64_t seen = LastSeen();
  std::erase_if(relayed, [&](const RelayedEvent& e) { return e.id <= seen; });
  if (relayed.empty()) return;
  if (sinks_.ring) {
    std::vector<events::EventRing::Sequenced> entries;
    entries.reserve(relayed.size());
    for (const RelayedEvent& e : relayed) entries.push_back({e.id, e.event});
    sinks_.ring->AppendSequenced(entries);
  }
  std::vector<events::EventPtr> foreign;
  for (const RelayedEvent& e : relayed) {
    if (sinks_.bus && e.origin == Origin::kBus) sinks_.bus->Deliver(e.event);
    if (e.instance != options_.instance) foreign.push_back(e.event);
  }
  if (sinks_.foreign && !foreign.empty()) sinks_.foreign(foreign);
  if (sinks_.on_event) {
    for (const RelayedEvent& e : relayed) sinks_.on_event(e);
  }
  {
    std::lock_guard lock(mu_);
    last_seen_ = std::max(last_seen_, relayed.back().id);
  }
  changed_.notify_all();
}

void Relay::listenLoop(std::stop_token stop) {
  std::chrono::milliseconds delay = options_.retry_min;
  bool reconnect = false;  // the connection was lost: LISTEN again and read what was missed
  while (!stop.stop_requested()) {
    if (reconnect) {
      Status s = listen();
      if (s) s = catchUp();
      if (!s) {
        listener_.reset();
        if (!pause(stop, delay)) return;
        delay = std::min(delay * 2, options_.retry_max);
        continue;
      }
      logging::Line("event listener: connected again");
      reconnect = false;
      delay = options_.retry_min;
    }
    pollfd fd{.fd = listener_->Socket(), .events = POLLIN, .revents = 0};
    if (fd.fd >= 0) (void)::poll(&fd, 1, kListenPollMillis);
    Result<std::vector<std::pair<std::string, std::string>>> notes =
        fd.fd >= 0 ? listener_->Notifications()
                   : Result<std::vector<std::pair<std::string, std::string>>>(
                         model::Fail("connection lost"));
    if (!notes || ((fd.revents & (POLLHUP | POLLERR)) != 0 && !listener_->Healthy())) {
      logging::Logf("event listener: connection lost: {}",
                    notes ? std::string("closed") : notes.error().message);
      listener_.reset();
      reconnect = true;
      continue;
    }
    for (const auto& [channel, payload] : *notes) {
      if (channel != kEventsChannel) continue;
      if (Status s = handlePayload(payload); !s) {
        // Whatever the announcement was, the table has the events: read them from there.
        logging::Logf("event listener: {}; reading the table", s.error().message);
        if (Status c = catchUp(); !c) {
          listener_.reset();
          reconnect = true;
          break;
        }
      }
    }
  }
}

}  // namespace korvane::cluster
