#include "internal/cluster/relay.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/store.h"
#include "internal/logging/log.h"
#include "tests/support/pg_server.h"
#include "tests/support/testsupport.h"

namespace korvane::cluster {
namespace {

using namespace std::chrono_literals;
using events::EventPtr;
using model::Result;

constexpr auto kWait = 20s;

// One instance's side: its ring, its bus with one subscriber (an "/events" client), what it
// records from other instances, and its relay.
struct Instance {
  events::EventRing ring;
  std::unique_ptr<events::Bus> bus = events::NewBus();
  std::stop_source stop;
  events::SubscriptionPtr client = bus->Subscribe(stop.get_token());
  std::mutex mu;
  std::vector<EventPtr> foreign;      // guarded by mu
  std::vector<std::uint64_t> hooked;  // guarded by mu: the ids the per-event hook saw
  std::unique_ptr<Relay> relay;

  Instance(const std::string& conninfo, std::string name, std::size_t ring_size = 10000,
           RelayOptions options = {})
      : ring(ring_size) {
    options.instance = std::move(name);
    RelaySinks sinks{.ring = &ring, .bus = bus.get()};
    sinks.foreign = [this](std::span<const EventPtr> batch) {
      std::lock_guard lock(mu);
      foreign.insert(foreign.end(), batch.begin(), batch.end());
    };
    sinks.on_event = [this](const RelayedEvent& e) {
      std::lock_guard lock(mu);
      hooked.push_back(e.id);
    };
    relay = std::make_unique<Relay>(conninfo, std::move(options), std::move(sinks));
    bus->SetPublishHook([this](EventPtr e) { relay->Publish(std::move(e)); });
  }
  ~Instance() { relay->Stop(); }

  // The ring's frames, oldest first.
  std::vector<std::string> frames() {
    std::vector<std::string> out;
    std::string text;
    std::uint64_t seq = ring.End() - ring.Size();
    while (ring.ReadFrom(seq, {}, text, 1 << 24) == events::EventRing::Read::kData) {
    }
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find("\n\n", at) + 2;
      out.push_back(text.substr(at, end - at));
      at = end;
    }
    return out;
  }
  // Waits until the ring holds `count` events and every sink has had the latest of them.
  bool settle(std::size_t count) {
    for (auto until = std::chrono::steady_clock::now() + kWait; ring.Size() < count;
         std::this_thread::sleep_for(10ms)) {
      if (std::chrono::steady_clock::now() >= until) return false;
    }
    return relay->WaitSeen(ring.LastID(), kWait);
  }
  std::vector<EventPtr> delivered() {
    std::vector<EventPtr> out;
    while (std::optional<EventPtr> e = client->TryPop()) out.push_back(*e);
    return out;
  }
  std::vector<EventPtr> recordedForeign() {
    std::lock_guard lock(mu);
    return foreign;
  }
};

// A fresh migrated database; its conninfo.
std::string migratedDatabase() {
  const std::string conninfo = testsupport::FreshPgDatabase();
  if (conninfo.empty()) return conninfo;
  std::unique_ptr<db::Database> database = db::OpenPostgres(conninfo, 2);
  model::Status migrated = db::Migrate(*database, testsupport::MigrationsDir().string());
  EXPECT_TRUE(migrated) << migrated.error().message;
  database->Close();
  return conninfo;
}

EventPtr repoEvent(std::int64_t id, std::string_view type) {
  model::Repo repo{.id = id,
                   .repo_url = "https://git.example/a/b.git",
                   .status = "need_to_deploy",
                   .user_id = "u",
                   .type = "nodejs",
                   .created_at = model::Time::Now(),
                   .updated_at = model::Time::Now()};
  return std::make_shared<const events::Event>(events::NewRepoEvent(repo, events::EventType(type)));
}

EventPtr logLine(std::int64_t repo, std::string message) {
  return events::MakeLogEvent(repo, message, "stream", "stdout");
}

std::vector<std::string> eventIDs(std::span<const EventPtr> events) {
  std::vector<std::string> out;
  for (const EventPtr& e : events) out.push_back(e->id.String());
  return out;
}

// The "id: <n>" of a frame.
std::uint64_t frameID(const std::string& frame) { return std::stoull(frame.substr(4)); }

// The event ids inside frames, in order.
std::vector<std::string> frameEventIDs(const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  for (const std::string& f : frames) {
    const std::size_t at = f.find("data: {\"id\":\"") + 13;
    out.push_back(f.substr(at, events::EventID::kSize));
  }
  return out;
}

// Events from both instances, bus and pipeline, reach both: the same frames (ids included)
// in the same order on each, the bus's to each "/events" client with their original bytes,
// and each instance's job log hears the other's.
TEST(RelayTest, TwoInstancesSeeTheSameEventsInTheSameOrder) {
  const std::string conninfo = migratedDatabase();
  ASSERT_FALSE(conninfo.empty());
  Instance a(conninfo, "a");
  Instance b(conninfo, "b");
  ASSERT_TRUE(a.relay->Start());
  ASSERT_TRUE(b.relay->Start());

  std::vector<EventPtr> from_a, from_b, bus_events;
  for (int i = 0; i < 50; ++i) {
    EventPtr created = repoEvent(i, events::kRepoCreated);
    a.bus->Publish(created);
    bus_events.push_back(created);
    from_a.push_back(created);
    std::vector<EventPtr> lines = {logLine(i, "a\x01\xc3\xa9 " + std::to_string(i)),
                                   logLine(i, "<" + std::to_string(i) + ">")};
    a.relay->PublishPipeline(lines);
    from_a.insert(from_a.end(), lines.begin(), lines.end());
    EventPtr started = repoEvent(1000 + i, events::kDeployStarted);
    b.relay->PublishPipeline(std::span<const EventPtr>(&started, 1));
    from_b.push_back(started);
    if (i % 10 == 0) {
      EventPtr deleted = repoEvent(2000 + i, events::kRepoDeleted);
      b.bus->Publish(deleted);
      bus_events.push_back(deleted);
      from_b.push_back(deleted);
    }
  }
  ASSERT_TRUE(a.relay->WaitWritten(kWait));
  ASSERT_TRUE(b.relay->WaitWritten(kWait));
  const std::size_t total = from_a.size() + from_b.size();
  ASSERT_TRUE(a.settle(total));
  ASSERT_TRUE(b.settle(total));

  const std::vector<std::string> frames = a.frames();
  ASSERT_EQ(frames.size(), total);
  EXPECT_EQ(b.frames(), frames);  // byte for byte, ids included
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_LT(frameID(frames[i - 1]), frameID(frames[i]));
  }
  // Each instance's own events keep their order among the shared ones.
  const std::vector<std::string> order = frameEventIDs(frames);
  auto subsequence = [&](const std::vector<EventPtr>& mine) {
    std::vector<std::string> got;
    const std::vector<std::string> want = eventIDs(mine);
    for (const std::string& id : order) {
      if (std::find(want.begin(), want.end(), id) != want.end()) got.push_back(id);
    }
    return got == want;
  };
  EXPECT_TRUE(subsequence(from_a));
  EXPECT_TRUE(subsequence(from_b));

  // "/events" clients of both get every bus event (and nothing of the pipeline), with the
  // bytes the publisher encoded, in the same order.
  for (Instance* x : {&a, &b}) {
    const std::vector<EventPtr> got = x->delivered();
    ASSERT_EQ(got.size(), bus_events.size());
    std::vector<std::string> got_bytes, want_bytes;
    for (const EventPtr& e : got) got_bytes.push_back(e->type + " " + e->EncodedData());
    for (const EventPtr& e : bus_events) want_bytes.push_back(e->type + " " + e->EncodedData());
    std::vector<std::string> sorted_got = eventIDs(got), sorted_want = eventIDs(bus_events);
    std::sort(sorted_got.begin(), sorted_got.end());
    std::sort(sorted_want.begin(), sorted_want.end());
    EXPECT_EQ(sorted_got, sorted_want);
    std::sort(got_bytes.begin(), got_bytes.end());
    std::sort(want_bytes.begin(), want_bytes.end());
    EXPECT_EQ(got_bytes, want_bytes);
  }
  EXPECT_EQ(eventIDs(a.delivered()), eventIDs(b.delivered()));
  // The job logs: each instance records the other's events only, in order.
  EXPECT_EQ(eventIDs(b.recordedForeign()), eventIDs(from_a));
  EXPECT_EQ(eventIDs(a.recordedForeign()), eventIDs(from_b));
  // The per-event hook saw every event once, in id order.
  std::vector<std::uint64_t> frame_ids;
  for (const std::string& f : frames) frame_ids.push_back(frameID(f));
  for (Instance* x : {&a, &b}) {
    std::lock_guard lock(x->mu);
    EXPECT_EQ(x->hooked, frame_ids);
  }
}

// A batch too large for a notification is announced by its id range and read from the table;
// its bytes arrive unchanged.
TEST(RelayTest, OversizedBatchIsReadByID) {
  const std::string conninfo = migratedDatabase();
  ASSERT_FALSE(conninfo.empty());
  Result<std::unique_ptr<db::PgConnection>> watcher = db::PgConnection::Connect(conninfo);
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->Exec("LISTEN korvane_events"));
  Instance a(conninfo, "a");
  Instance b(conninfo, "b");
  ASSERT_TRUE(a.relay->Start());
  ASSERT_TRUE(b.relay->Start());

  const EventPtr big = logLine(5, std::string(20000, 'x') + "\xe2\x80\xa8\"end\"");
  a.relay->PublishPipeline(std::span<const EventPtr>(&big, 1));
  ASSERT_TRUE(a.relay->WaitWritten(kWait));
  ASSERT_TRUE(a.relay->WaitSeen(1, kWait));
  ASSERT_TRUE(b.relay->WaitSeen(1, kWait));
  const std::vector<EventPtr> got = b.recordedForeign();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->id, big->id);
  EXPECT_EQ(got[0]->EncodedData(), big->EncodedData());
  EXPECT_EQ(std::get<std::string>(got[0]->data.at("message")),
            std::get<std::string>(big->data.at("message")));
  EXPECT_TRUE(b.frames() == a.frames());  // (not printed: 20 kB each)

  // What went over the channel was the range, not the rows.
  std::vector<std::pair<std::string, std::string>> notes;
  for (auto until = std::chrono::steady_clock::now() + kWait;
       notes.empty() && std::chrono::steady_clock::now() < until;) {
    pollfd fd{.fd = (*watcher)->Socket(), .events = POLLIN, .revents = 0};
    (void)::poll(&fd, 1, 100);
    Result<std::vector<std::pair<std::string, std::string>>> n = (*watcher)->Notifications();
    ASSERT_TRUE(n);
    notes.insert(notes.end(), n->begin(), n->end());
  }
  ASSERT_EQ(notes.size(), 1u);
  const std::uint64_t id = b.relay->LastSeen();
  EXPECT_EQ(notes[0].second, fmt::format("ids {} {}", id, id));
}

// The server restarts while an instance publishes, and is down for a while in between: both
// instances end with every event exactly once, in the order published.
TEST(RelayTest, ServerRestartLosesAndDuplicatesNothing) {
  const std::string conninfo = migratedDatabase();
  ASSERT_FALSE(conninfo.empty());
  testsupport::PgServer* server = testsupport::SharedPgServer();
  ASSERT_NE(server, nullptr);
  Instance a(conninfo, "a");
  Instance b(conninfo, "b");
  ASSERT_TRUE(a.relay->Start());
  ASSERT_TRUE(b.relay->Start());

  std::vector<EventPtr> published;
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    for (int i = 0; i < 600; ++i) {
      EventPtr e = logLine(1, "line " + std::to_string(i));
      published.push_back(e);
      a.relay->PublishPipeline(std::span<const EventPtr>(&e, 1));
      std::this_thread::sleep_for(1ms);
    }
    done = true;
  });
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(server->Restart());
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(server->Stop());
  std::this_thread::sleep_for(200ms);  // the outbox keeps what is published meanwhile
  ASSERT_TRUE(server->StartAgain());
  publisher.join();
  ASSERT_TRUE(a.relay->WaitWritten(kWait));
  const std::vector<std::string> want = eventIDs(published);
  for (Instance* x : {&a, &b}) {
    EXPECT_TRUE(x->settle(want.size()));
    EXPECT_EQ(frameEventIDs(x->frames()), want);
  }
  EXPECT_EQ(eventIDs(b.recordedForeign()), want);
  EXPECT_EQ(a.relay->Dropped(), 0u);
}

// A full outbox drops its oldest events with a log line, and sends the rest once the
// database is back.
TEST(RelayTest, BoundedOutboxWhileTheServerIsDown) {
  const std::string conninfo = migratedDatabase();
  ASSERT_FALSE(conninfo.empty());
  testsupport::PgServer* server = testsupport::SharedPgServer();
  ASSERT_NE(server, nullptr);
  Instance a(conninfo, "a", 10000, RelayOptions{.outbox_capacity = 4});
  Instance b(conninfo, "b");
  ASSERT_TRUE(a.relay->Start());
  ASSERT_TRUE(b.relay->Start());
  ASSERT_TRUE(server->Stop());
  std::vector<std::string> lines;
  std::vector<EventPtr> published;
  {
    logging::Capture capture([&](std::string_view l) { lines.emplace_back(l); });
    for (int i = 0; i < 10; ++i) {
      published.push_back(logLine(1, std::to_string(i)));
      a.relay->PublishPipeline(std::span<const EventPtr>(&published.back(), 1));
    }
  }
  EXPECT_EQ(a.relay->Dropped(), 6u);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("event outbox full or stopped, dropping 1 events") !=
                                   std::string::npos;
                          }),
            6);
  ASSERT_TRUE(server->StartAgain());
  ASSERT_TRUE(a.relay->WaitWritten(kWait));
  std::vector<std::string> got;
  for (auto until = std::chrono::steady_clock::now() + kWait;
       got.size() < 4 && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    got = eventIDs(b.recordedForeign());
  }
  const std::vector<EventPtr> newest(published.end() - 4, published.end());
  EXPECT_EQ(got, eventIDs(newest));
}

// The outbox keeps the table to about the newest rows it is told to keep.
TEST(RelayTest, OldRowsArePruned) {
  const std::string conninfo = migratedDatabase();
  ASSERT_FALSE(conninfo.empty());
  Instance a(conninfo, "a", 10000, RelayOptions{.keep_rows = 5, .prune_every = 1});
  ASSERT_TRUE(a.relay->Start());
  for (int i = 0; i < 20; ++i) {
    EventPtr e = logLine(1, std::to_string(i));
    a.relay->PublishPipeline(std::span<const EventPtr>(&e, 1));
    ASSERT_TRUE(a.relay->WaitWritten(kWait));
  }
  ASSERT_TRUE(a.settle(20));
  Result<std::unique_ptr<db::PgConnection>> conn = db::PgConnection::Connect(conninfo);
  ASSERT_TRUE(conn);
  // The prune follows the write that WaitWritten reports: wait for it.
  Result<db::PgResult> r = std::unexpected(model::Error{"not read"});
  for (auto until = std::chrono::steady_clock::now() + kWait;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    r = (*conn)->Exec("SELECT min(id), max(id), count(*) FROM events");
    ASSERT_TRUE(r) << r.error().message;
    if (r->Text(0, 2) == "5") break;
  }
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Text(0, 0), std::to_string(a.ring.LastID() - 4));
  EXPECT_EQ(r->Text(0, 1), std::to_string(a.ring.LastID()));
  EXPECT_EQ(r->Text(0, 2), "5");
}

// A relay that starts later holds the newest events of the table (up to its ring's bound)
// with their ids, so a client resumes on it; older ids are reported as missed.
TEST(RelayTest, PrimingGivesANewInstanceTheNewestEvents) {
  const std::string conninfo = migratedDatabase();
  ASSERT_FALSE(conninfo.empty());
  Instance a(conninfo, "a");
  ASSERT_TRUE(a.relay->Start());
  for (int i = 0; i < 30; ++i) a.bus->Publish(repoEvent(i, events::kRepoUpdated));
  ASSERT_TRUE(a.relay->WaitWritten(kWait));
  ASSERT_TRUE(a.settle(30));
  const std::vector<std::string> frames_a = a.frames();
  ASSERT_EQ(frames_a.size(), 30u);

  Instance c(conninfo, "c", /*ring_size=*/10);
  ASSERT_TRUE(c.relay->Start());
  const std::vector<std::string> primed = c.frames();
  EXPECT_EQ(primed, std::vector<std::string>(frames_a.end() - 10, frames_a.end()));
  EXPECT_TRUE(c.delivered().empty());  // the past is not replayed to "/events"
  EXPECT_TRUE(c.recordedForeign().empty());
  const std::uint64_t oldest = frameID(primed.front());
  std::optional<events::RingStart> resume = c.ring.After(oldest + 2);
  ASSERT_TRUE(resume);
  EXPECT_FALSE(resume->reset);
  EXPECT_EQ(resume->seq, c.ring.End() - 7);
  EXPECT_FALSE(c.ring.After(oldest - 1)->reset);  // saw everything before the primed ones
  EXPECT_TRUE(c.ring.After(oldest - 2)->reset);   // missed one that is not here
  // New events follow the primed ones.
  a.bus->Publish(repoEvent(99, events::kRepoDeleted));
  ASSERT_TRUE(c.relay->WaitSeen(frameID(primed.back()) + 1, kWait));
  ASSERT_TRUE(a.relay->WaitSeen(frameID(primed.back()) + 1, kWait));
  ASSERT_EQ(c.delivered().size(), 1u);
  EXPECT_EQ(c.frames().back(), a.frames().back());
}

// Ids become visible in id order while several instances write at once: a reader that reads
// past the last id it saw, as a resuming client's instance does, never finds a gap that a later
// commit fills, and ends with every id once; a resuming instance's ring holds them in order.
TEST(RelayTest, IdsBecomeVisibleInTheirOrderWhileSeveralInstancesWrite) {
  const std::string conninfo = migratedDatabase();
  ASSERT_FALSE(conninfo.empty());
  constexpr int kWriters = 4;
  constexpr int kThreadsEach = 2;
  constexpr int kEventsEach = 150;  // per thread
  constexpr std::uint64_t kTotal = std::uint64_t{kWriters} * kThreadsEach * kEventsEach;
  std::vector<std::unique_ptr<Instance>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::make_unique<Instance>(conninfo, "writer-" + std::to_string(w)));
    ASSERT_OK(writers.back()->relay->Start());
  }
  model::Result<std::unique_ptr<db::PgConnection>> reader = db::PgConnection::Connect(conninfo);
  ASSERT_OK(reader);

  std::atomic<bool> written{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    for (int t = 0; t < kThreadsEach; ++t) {
      threads.emplace_back([&, w, t] {
        for (int i = 0; i < kEventsEach; ++i) {
          const std::int64_t repo = w * 1000 + t * 100 + i % 7;
          if (i % 3 == 0) {
            writers[w]->bus->Publish(repoEvent(repo, "repo_updated"));
          } else {
            const EventPtr line = logLine(repo, "line " + std::to_string(i));
            writers[w]->relay->PublishPipeline(std::span(&line, 1));
          }
          if (i % 16 == 0) std::this_thread::sleep_for(1ms);
        }
      });
    }
  }
  // Reads what is past the last id seen, again and again, while the writers write.
  std::vector<std::uint64_t> seen;
  std::vector<std::string> gaps;
  auto readPast = [&] {
    const db::Arg args[] = {static_cast<std::int64_t>(seen.empty() ? 0 : seen.back())};
    model::Result<db::PgResult> r =
        (*reader)->Exec("SELECT id FROM events WHERE id > $1 ORDER BY id", args);
    ASSERT_TRUE(r) << r.error().message;
    for (int i = 0; i < r->Rows(); ++i) {
      const auto id = static_cast<std::uint64_t>(r->Int64(i, 0).value_or(0));
      const std::uint64_t want = seen.empty() ? 1 : seen.back() + 1;
      if (id != want) gaps.push_back(std::to_string(want) + " before " + std::to_string(id));
      seen.push_back(id);
    }
  };
  std::thread done_writing([&] {
    for (std::thread& t : threads) t.join();
    for (auto& w : writers) EXPECT_TRUE(w->relay->WaitWritten(kWait));
    written = true;
  });
  while (!written) readPast();
  done_writing.join();
  readPast();
  EXPECT_TRUE(gaps.empty()) << gaps.size() << " ids seen before a lower one, first: " << gaps[0];
  ASSERT_EQ(seen.size(), kTotal);
  EXPECT_EQ(seen.back(), kTotal);

  // An instance that starts now primes its ring from the table: every id once, in order, the
  // newest last, as a client resuming with Last-Event-ID reads them.
  Instance late(conninfo, "late", kTotal + 10);
  ASSERT_OK(late.relay->Start());
  ASSERT_TRUE(late.settle(kTotal));
  const std::vector<std::string> frames = late.frames();
  ASSERT_EQ(frames.size(), kTotal);
  for (std::size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(frameID(frames[i]), i + 1) << i;
}

}  // namespace
}  // namespace korvane::cluster
