#include "internal/api/event_stream.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/sse.h"
#include "tests/support/api_test_util.h"

namespace korvane::api {
namespace {

using namespace testutil;

// A server whose ring is fed, as in the service, from a bus subscription that also takes the
// pipeline's events (Pipeline()).
class RingServer {
 public:
  explicit RingServer(std::size_t ring_events = events::EventRing::kDefaultMaxEvents,
                      EventStreamOptions options = {})
      : dir(testsupport::MakeTempDir()), ring(ring_events), streams(ring, options) {
    testsupport::ApplyMigrations(dir + "/korvane.db");
    database = db::Open(dir + "/korvane.db");
    bus = events::NewBus();
    sink = bus->Subscribe(stop.get_token());
    drainer = std::thread([this] {
      std::vector<events::EventPtr> batch;
      while (sink->PopMany(batch, 64) > 0) {
        ring.Append(batch);
        batch.clear();
      }
    });
    server = NewHTTPServer(*database, *bus, {}, nullptr, &streams);
    thread = std::thread([this] { result = server->Start("127.0.0.1:0"); });
    if (!WaitFor([this] { return server->Port() != 0; })) ADD_FAILURE() << "server not up";
  }
  ~RingServer() {
    Stop();
    stop.request_stop();
    drainer.join();
  }
  void Stop() {
    if (!thread.joinable()) return;
    EXPECT_TRUE(server->Shutdown());
    thread.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, kServerClosed);
  }
  // Puts `event` into the sink as the pipeline does, and waits until the ring has it.
  void Pipeline(events::EventPtr event) {
    const std::uint64_t before = ring.LastID();
    ASSERT_TRUE(sink->Push(std::move(event), {}));
    ASSERT_TRUE(WaitFor([&] { return ring.LastID() != before; }));
  }
  void Log(std::int64_t repo, const std::string& message) {
    Pipeline(events::MakeLogEvent(repo, message, "stream", "stdout"));
  }
  void Status(std::int64_t repo, std::string_view type) {
    model::Repo r;
    r.id = repo;
    Pipeline(std::make_shared<const events::Event>(events::NewRepoEvent(r, std::string(type))));
  }
  [[nodiscard]] std::uint16_t port() const { return server->Port(); }

  std::string dir;
  events::EventRing ring;
  EventStreams streams;
  std::unique_ptr<db::Database> database;
  std::unique_ptr<events::Bus> bus;
  std::stop_source stop;
  events::SubscriptionPtr sink;
  std::thread drainer;
  std::unique_ptr<HTTPServer> server;
  std::thread thread;
  model::Status result;
};

// A stream client: the reply head, then the frames of the (de-chunked) body.
struct Client {
  Client(std::uint16_t port, const std::string& target, const std::string& extra = {})
      : conn(port) {
    conn.Send(Request("GET", target, {}, extra));
  }
  [[nodiscard]] std::string Body() const {
    const std::size_t end = conn.data.find("\r\n\r\n");
    if (end == std::string::npos) return {};
    return Dechunk(std::string_view(conn.data).substr(end + 4));
  }
  [[nodiscard]] std::string Head() const {
    return conn.data.substr(0, conn.data.find("\r\n\r\n") + 4);
  }
  // The complete frames so far, each without its closing blank line.
  [[nodiscard]] std::vector<std::string> Frames() const {
    std::vector<std::string> out;
    const std::string body = Body();
    for (std::size_t at = 0;;) {
      const std::size_t end = body.find("\n\n", at);
      if (end == std::string::npos) return out;
      out.push_back(body.substr(at, end - at));
      at = end + 2;
    }
  }
  // Waits for `n` frames (the "retry" one included); returns them.
  std::vector<std::string> Wait(std::size_t n) {
    // Every frame ends with the only "\n\n" in it, within one chunk, and chunk framing adds
    // none: counting them in the raw bytes, from where the last look ended, is enough.
    conn.ReadUntil([&](const std::string& d) {
      for (std::size_t at = d.find("\n\n", counted_to); at != std::string::npos;
           at = d.find("\n\n", counted_to)) {
        ++counted;
        counted_to = at + 2;
      }
      return counted >= n;
    });
    return Frames();
  }
  std::size_t counted = 0;
  std::size_t counted_to = 0;
  RawConn conn;
};

std::string idOf(const std::string& frame) {
  if (!frame.starts_with("id: ")) return {};
  return frame.substr(4, frame.find('\n') - 4);
}

std::string typeOf(const std::string& frame) {
  const std::size_t at = frame.find("event: ");
  if (at == std::string::npos) return {};
  return frame.substr(at + 7, frame.find('\n', at) - at - 7);
}

// The frames of `frames` after the first (the "retry" one).
std::vector<std::string> events(std::vector<std::string> frames) {
  if (!frames.empty()) frames.erase(frames.begin());
  return frames;
}

TEST(EventStreamTest, HeadersFramesAndEventsOfBothSources) {
  RingServer s;
  Client all(s.port(), "/api/events");
  ASSERT_EQ(all.Wait(1).front(), "retry: 2000");
  EXPECT_EQ(all.Head(), SSEReplyHeader(11));
  Client old_events(s.port(), "/events");
  old_events.conn.ReadUntilContains("established");

  Response created = Do(s.port(), "POST", "/api/repos", R"({"repo_url":"r","user_id":"u"})");
  ASSERT_EQ(created.status, 201);
  ASSERT_TRUE(WaitFor([&] { return s.ring.Size() == 1; }));
  s.Log(1, "hello");
  const std::vector<std::string> got = events(all.Wait(3));
  ASSERT_EQ(got.size(), 2u);
  const std::string record = created.body.substr(0, created.body.size() - 1);
  EXPECT_EQ(typeOf(got[0]), "repo_created");
  EXPECT_NE(got[0].find("\ndata: {\"id\":\""), std::string::npos);
  EXPECT_NE(got[0].find(",\"type\":\"repo_created\",\"repo_id\":1,\"data\":{\"repo\":" + record +
                        "},\"timestamp\":\""),
            std::string::npos)
      << got[0];
  EXPECT_EQ(typeOf(got[1]), "log");
  EXPECT_NE(got[1].find("\"data\":{\"message\":\"hello\",\"stream\":\"stdout\"}"),
            std::string::npos);
  EXPECT_LT(std::stoull(idOf(got[0])), std::stoull(idOf(got[1])));

  // "/events" is unchanged: its own frame form, no ids, no pipeline events.
  old_events.conn.ReadUntilContains("repo_created");
  EXPECT_FALSE(old_events.conn.ReadUntilContains("hello", 200ms));
  EXPECT_EQ(old_events.conn.data.find("id: "), std::string::npos);
}

TEST(EventStreamTest, Filters) {
  RingServer s;
  Client narrowed(s.port(), "/api/events?repo_id=2&type=log,deploy_error");
  Client typed(s.port(), "/api/events?type=deploy_started");
  ASSERT_EQ(Do(s.port(), "POST", "/api/repos", R"({"repo_url":"r"})").status, 201);
  ASSERT_EQ(Do(s.port(), "POST", "/api/repos", R"({"repo_url":"r"})").status, 201);
  ASSERT_TRUE(WaitFor([&] { return s.ring.Size() == 2; }));
  Client repo2(s.port(), "/api/repos/2/logs/stream");
  narrowed.Wait(1);
  typed.Wait(1);
  repo2.Wait(1);
  s.Status(1, events::kDeployStarted);
  s.Status(2, events::kDeployStarted);
  s.Log(1, "one");
  s.Log(2, "two");
  s.Status(2, events::kDeployError);
  ASSERT_EQ(Do(s.port(), "POST", "/api/repos/2/stop").status, 200);  // a bus event of repo 2
  s.Log(2, "last");

  std::vector<std::string> got = events(narrowed.Wait(4));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find("\"two\""), std::string::npos);
  EXPECT_EQ(typeOf(got[1]), "deploy_error");
  EXPECT_NE(got[2].find("\"last\""), std::string::npos);
  got = events(typed.Wait(3));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("\"repo_id\":1,"), std::string::npos);
  // The repository stream: that repository's pipeline events only.
  got = events(repo2.Wait(5));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(typeOf(got[0]), "deploy_started");
  EXPECT_NE(got[1].find("\"two\""), std::string::npos);
  EXPECT_EQ(typeOf(got[2]), "deploy_error");
  EXPECT_NE(got[3].find("\"last\""), std::string::npos);
  EXPECT_FALSE(narrowed.conn.ReadUntilContains("repo_updated", 100ms));
}

TEST(EventStreamTest, ResumeGivesEveryLaterEventOnce) {
  RingServer s;
  ASSERT_EQ(Do(s.port(), "POST", "/api/repos", R"({"repo_url":"r"})").status, 201);
  Client first(s.port(), "/api/repos/1/logs/stream");
  first.Wait(1);
  s.Status(1, events::kDeployStarted);
  for (int i = 0; i < 20; ++i) s.Log(1, "line " + std::to_string(i));
  const std::vector<std::string> seen = events(first.Wait(22));
  ASSERT_EQ(seen.size(), 21u);
  const std::string cut = idOf(seen[7]);
  // The header, the query parameter, and the header ahead of the query.
  Client by_header(s.port(), "/api/repos/1/logs/stream", "Last-Event-ID: " + cut + "\r\n");
  Client by_query(s.port(), "/api/repos/1/logs/stream?last_event_id=" + cut);
  Client both(s.port(), "/api/events?last_event_id=1", "Last-Event-ID: " + cut + "\r\n");
  s.Log(1, "live");
  std::vector<std::string> want(seen.begin() + 8, seen.end());
  for (Client* c : {&by_header, &by_query}) {
    std::vector<std::string> got = events(c->Wait(want.size() + 2));
    ASSERT_EQ(got.size(), want.size() + 1);
    EXPECT_NE(got.back().find("\"live\""), std::string::npos);
    got.pop_back();
    EXPECT_EQ(got, want);
  }
  std::vector<std::string> got = events(both.Wait(want.size() + 2));
  ASSERT_EQ(got.size(), want.size() + 1);
  EXPECT_EQ(typeOf(got.front()), "log");  // not a reset: the header's id counted
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.end() - 1), want);
}

TEST(EventStreamTest, ResetWhenOlderThanTheRing) {
  RingServer s(5);
  s.Status(3, events::kDeployStarted);
  const std::string first_id = std::to_string(s.ring.LastID());
  for (int i = 0; i < 9; ++i) s.Log(3, "l" + std::to_string(i));
  for (const std::string& id : {first_id, std::string("17")}) {  // this run's, an earlier run's
    Client c(s.port(), "/api/events?type=log", "Last-Event-ID: " + id + "\r\n");
    const std::vector<std::string> got = events(c.Wait(7));
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], "event: reset\ndata: {}");
    for (int i = 0; i < 5; ++i) {
      EXPECT_NE(got[i + 1].find("\"l" + std::to_string(i + 4) + "\""), std::string::npos);
    }
  }
}

TEST(EventStreamTest, UnusableLastEventIDCountsAsAbsent) {
  RingServer s;
  ASSERT_EQ(Do(s.port(), "POST", "/api/repos", R"({"repo_url":"r"})").status, 201);
  s.Log(1, "old job");
  s.Status(1, events::kDeployStarted);
  s.Log(1, "current job");
  const std::string beyond = std::to_string(s.ring.LastID() + 3'600'000'000ull);
  for (const std::string& bad : {std::string("abc"), std::string("-5"), std::string("12x"), beyond,
                                 std::string("99999999999999999999999"), std::string()}) {
    SCOPED_TRACE(bad);
    Client all(s.port(), "/api/events", "Last-Event-ID: " + bad + "\r\n");
    Client repo(s.port(), "/api/repos/1/logs/stream?last_event_id=" + bad);
    // The repository stream starts with the current job, /api/events with live events only.
    std::vector<std::string> got = events(repo.Wait(3));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(typeOf(got[0]), "deploy_started");
    EXPECT_NE(got[1].find("current job"), std::string::npos);
    all.Wait(1);
    EXPECT_FALSE(
        all.conn.ReadUntil([&](const std::string&) { return all.Frames().size() > 1; }, 100ms));
  }
}

TEST(EventStreamTest, RefusedBeforeAnyStreamHeader) {
  RingServer s;
  Response missing = Do(s.port(), "GET", "/api/repos/42/logs/stream");
  Response read = Do(s.port(), "GET", "/api/repos/42");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, read.body);
  EXPECT_EQ(missing.body.rfind("failed to get repo: ", 0), 0u);
  EXPECT_EQ(missing.Get("content-type"), "text/plain; charset=utf-8");
  Response bad = Do(s.port(), "GET", "/api/events?repo_id=x");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Invalid repo ID\n");
  EXPECT_EQ(Do(s.port(), "GET", "/api/repos/x/logs/stream").status, 400);
  EXPECT_EQ(Do(s.port(), "POST", "/api/events").status, 405);
}

TEST(EventStreamTest, ShutdownEndsStreams) {
  auto s = std::make_unique<RingServer>();
  ASSERT_EQ(Do(s->port(), "POST", "/api/repos", R"({"repo_url":"r"})").status, 201);
  std::vector<std::unique_ptr<Client>> clients;
  clients.push_back(std::make_unique<Client>(s->port(), "/api/events"));
  clients.push_back(std::make_unique<Client>(s->port(), "/api/repos/1/logs/stream"));
  for (auto& c : clients) c->Wait(1);
  RawConn old(s->port());
  old.Send("GET /api/events HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old.ReadUntilContains("retry: 2000\n\n"));
  auto stopped = std::async(std::launch::async, [&] { s->Stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  for (auto& c : clients) {
    EXPECT_TRUE(c->conn.WaitClosed());
    EXPECT_TRUE(c->conn.data.ends_with("\r\n0\r\n\r\n"));
  }
  EXPECT_TRUE(old.WaitClosed());
}

TEST(EventStreamTest, KeepAliveWhenIdle) {
  RingServer s(100, EventStreamOptions{.keep_alive = 50ms});
  Client c(s.port(), "/api/events");
  ASSERT_TRUE(c.conn.ReadUntilContains(": keep-alive\n\n"));
  s.Log(1, "after");
  ASSERT_TRUE(c.conn.ReadUntilContains("after"));
}

// A client that stops reading holds up nobody; once its backlog has left the ring its stream
// ends, and it comes back with Last-Event-ID to what the ring still has.
TEST(EventStreamTest, OverflowedClientIsEndedAndResumes) {
  RingServer s(20);
  Client stalled(s.port(), "/api/events");
  Client reader(s.port(), "/api/events");
  stalled.Wait(1);
  reader.Wait(1);
  const std::string big(64 * 1024, 'y');
  // The reader keeps within 10 events of the newest, well inside the ring of 20, however slow
  // this machine is: only the stalled client's backlog leaves the ring.
  for (int i = 0; i < 300; ++i) {
    s.Log(1, std::to_string(i) + big);
    if (i % 10 == 9) reader.Wait(static_cast<std::size_t>(i) + 2);
  }
  ASSERT_EQ(events(reader.Wait(301)).size(), 300u);  // the other client got everything
  // Now the stalled one reads: what was in flight, then the end of its stream.
  ASSERT_TRUE(stalled.conn.WaitClosed());
  EXPECT_TRUE(stalled.conn.data.ends_with("\r\n0\r\n\r\n"));
  const std::vector<std::string> part = events(stalled.Frames());
  ASSERT_FALSE(part.empty());
  ASSERT_LT(part.size(), 280u);
  Client again(s.port(), "/api/events", "Last-Event-ID: " + idOf(part.back()) + "\r\n");
  const std::vector<std::string> rest = events(again.Wait(22));
  ASSERT_EQ(rest.size(), 21u);
  EXPECT_EQ(rest[0], "event: reset\ndata: {}");
  EXPECT_NE(rest.back().find("\"299" + big.substr(0, 10)), std::string::npos);
}

}  // namespace
}  // namespace korvane::api
