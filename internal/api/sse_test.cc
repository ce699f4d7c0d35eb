#include "internal/api/sse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/logging/log.h"
#include "tests/support/api_test_util.h"

namespace korvane::api {
namespace {

using namespace testutil;

constexpr std::string_view kConnectedFrame =
    "event: connected\ndata: {\"message\":\"SSE connection established\"}\n\n";

// An event-stream client: the reply head, then the body (de-chunked for HTTP/1.1).
struct StreamClient {
  explicit StreamClient(std::uint16_t port, std::string request = Request("GET", "/events"))
      : conn(port) {
    conn.Send(request);
  }
  // Waits until the body holds `frames` complete frames; returns the body.
  std::string WaitFrames(std::size_t frames) {
    // Each frame ends with the only "\n\n" in it, and chunk framing adds none.
    std::size_t seen = 0;
    std::size_t from = 0;
    auto count = [&](const std::string& d) {
      for (std::size_t at = d.find("\n\n", from); at != std::string::npos;
           at = d.find("\n\n", from)) {
        ++seen;
        from = at + 2;
      }
      return seen >= frames;
    };
    conn.ReadUntil(count);
    return Body();
  }
  [[nodiscard]] std::string Head() const {
    return conn.data.substr(0, conn.data.find("\r\n\r\n") + 4);
  }
  [[nodiscard]] std::string Body() const {
    const std::size_t end = conn.data.find("\r\n\r\n");
    if (end == std::string::npos) return {};
    const std::string_view raw = std::string_view(conn.data).substr(end + 4);
    return chunked() ? Dechunk(raw) : std::string(raw);
  }
  [[nodiscard]] bool chunked() const {
    return conn.data.find("Transfer-Encoding: chunked\r\n") != std::string::npos;
  }
  RawConn conn;
};

std::string frame(std::string_view type, const std::string& json_reply_body) {
  return "event: " + std::string(type) +
         "\ndata: {\"repo\":" + json_reply_body.substr(0, json_reply_body.size() - 1) + "}\n\n";
}

TEST(SSETest, FirstFrameAndHeaders) {
  TestServer s;
  StreamClient client(s.port());
  EXPECT_EQ(client.WaitFrames(1), kConnectedFrame);
  const std::string head = client.Head();
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  for (const char* h : {"Content-Type: text/event-stream\r\n", "Cache-Control: no-cache\r\n",
                        "Connection: keep-alive\r\n", "Access-Control-Allow-Origin: *\r\n"}) {
    EXPECT_NE(head.find(h), std::string::npos) << h;
  }
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  // Nothing follows while nothing is published.
  EXPECT_FALSE(client.conn.ReadUntil(
      [&](const std::string& d) { return d.size() > client.conn.data.size(); }, 100ms));
  EXPECT_EQ(client.Body(), kConnectedFrame);

  // Any method and query; Last-Event-ID replays nothing; HTTP/1.0 is close-delimited.
  StreamClient post(s.port(), Request("POST", "/events?x=1", "", "Last-Event-ID: 7\r\n"));
  EXPECT_EQ(post.WaitFrames(1), kConnectedFrame);
  StreamClient old(s.port(), "GET /events HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.WaitFrames(1), kConnectedFrame);
  EXPECT_FALSE(old.chunked());
  EXPECT_EQ(old.Head().rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
}

TEST(SSETest, TwoClientsSeeEveryChangeInOrder) {
  TestServer s;
  StreamClient a(s.port());
  StreamClient b(s.port());
  a.WaitFrames(1);
  b.WaitFrames(1);
  ASSERT_TRUE(WaitFor([&] { return s.bus->SubscriberCount() == 2; }));

  Response created = Do(s.port(), "POST", "/api/repos", R"({"repo_url":"r","user_id":"u"})");
  ASSERT_EQ(created.status, 201);
  const std::string id = created.body.substr(6, created.body.find(',') - 6);
  const std::string path = "/api/repos/" + id;
  Response stopped = Do(s.port(), "POST", path + "/stop");
  Response restarted = Do(s.port(), "POST", path + "/restart");
  ASSERT_EQ(Do(s.port(), "DELETE", path).status, 204);
  Response deleted = Do(s.port(), "GET", path);
  ASSERT_EQ(Do(s.port(), "GET", "/health").status, 200);  // publishes nothing

  const std::string want = std::string(kConnectedFrame) + frame("repo_created", created.body) +
                           frame("repo_updated", stopped.body) +
                           frame("repo_updated", restarted.body) +
                           frame("repo_deleted", deleted.body);
  EXPECT_EQ(a.WaitFrames(5), want);
  EXPECT_EQ(b.WaitFrames(5), want);
}

TEST(SSETest, SettingsChangesStayOffThisStream) {
  TestServer s;
  StreamClient a(s.port());
  a.WaitFrames(1);
  ASSERT_TRUE(WaitFor([&] { return s.bus->SubscriberCount() == 1; }));
  Response created = Do(s.port(), "POST", "/api/repos", R"({"repo_url":"r","user_id":"u"})");
  ASSERT_EQ(created.status, 201);
  const std::string path = "/api/repos/" + created.body.substr(6, created.body.find(',') - 6);
  ASSERT_EQ(Do(s.port(), "PATCH", path + "/settings", R"({"replicas":2})").status, 200);
  Response stopped = Do(s.port(), "POST", path + "/stop");
  // The bus carried "settings_updated" between the two; this stream shows the record events.
  EXPECT_EQ(a.WaitFrames(3), std::string(kConnectedFrame) + frame("repo_created", created.body) +
                                 frame("repo_updated", stopped.body));
}

TEST(SSETest, IdleClientThatLeavesIsNoticed) {
  std::mutex mu;
  int disconnected = 0;
  logging::Capture capture([&](std::string_view line) {
    std::lock_guard lock(mu);
    if (line.find("SSE client disconnected") != std::string_view::npos) ++disconnected;
  });
  TestServer s;
  auto client = std::make_unique<StreamClient>(s.port());
  client->WaitFrames(1);
  ASSERT_TRUE(WaitFor([&] { return s.bus->SubscriberCount() == 1; }));
  client.reset();  // closes the socket while the stream is idle
  EXPECT_TRUE(WaitFor([&] { return s.bus->SubscriberCount() == 0; }));
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return disconnected == 1;
  }));
  // Later publications go nowhere and the server is still fine.
  EXPECT_EQ(Do(s.port(), "POST", "/api/repos", "{}").status, 201);
  std::lock_guard lock(mu);
  EXPECT_EQ(disconnected, 1);
}

TEST(SSETest, ShutdownEndsOpenStreams) {
  auto s = std::make_unique<TestServer>();
  std::vector<std::unique_ptr<StreamClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<StreamClient>(s->port()));
  clients.push_back(std::make_unique<StreamClient>(s->port(), "GET /events HTTP/1.0\r\n\r\n"));
  for (auto& c : clients) c->WaitFrames(1);
  ASSERT_TRUE(WaitFor([&] { return s->bus->SubscriberCount() == 4; }));
  auto stopped = std::async(std::launch::async, [&] { s->Stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  for (auto& c : clients) {
    EXPECT_TRUE(c->conn.WaitClosed());
    if (c->chunked()) {
      EXPECT_TRUE(c->conn.data.ends_with("\r\n0\r\n\r\n"));
    }
  }
  EXPECT_EQ(s->bus->SubscriberCount(), 0u);
}

// A stream whose client stopped reading blocks only itself; a write failure is logged.
TEST(SSETest, StalledClientDoesNotHoldUpOthers) {
  std::mutex mu;
  std::vector<std::string> lines;
  logging::Capture capture([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  TestServer s;
  StreamClient stalled(s.port());
  StreamClient reader(s.port());
  stalled.WaitFrames(1);
  reader.WaitFrames(1);
  ASSERT_TRUE(WaitFor([&] { return s.bus->SubscriberCount() == 2; }));
  const std::string big_url(128 * 1024, 'x');  // fills the stalled socket's buffers quickly
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(Do(s.port(), "POST", "/api/repos", "{\"repo_url\":\"" + big_url + "\"}").status, 201);
  }
  EXPECT_GT(reader.WaitFrames(31).size(), 30 * big_url.size());
  EXPECT_EQ(Do(s.port(), "GET", "/health").status, 200);
}

// The bytes on the wire: the reply header, then each frame as its own chunk, each frame the
// one AppendFrame makes of the event (the encoder the frames have always been held to), for
// record events with text that JSON escapes, one large enough to take several sends, and
// several published at once; HTTP/1.0 gets the same frames unframed.
TEST(SSETest, FramesOnTheWireAreTheEncodersBytes) {
  TestServer s;
  StreamClient v11(s.port());
  StreamClient v10(s.port(), "GET /events HTTP/1.0\r\n\r\n");
  v11.WaitFrames(1);
  v10.WaitFrames(1);
  ASSERT_TRUE(WaitFor([&] { return s.bus->SubscriberCount() == 2; }));
  model::Repo repo;
  repo.id = 7;
  repo.repo_url = "https://example.invalid/\"quoted\"/\u00e9\n\x01.git";
  repo.user_id = "u";
  repo.status = "need_to_deploy";
  std::vector<std::string> frames;
  auto publish = [&](model::Repo r, std::string_view type) {
    auto event = std::make_shared<const events::Event>(events::NewRepoEvent(r, std::string(type)));
    std::string f;
    AppendFrame(f, type, event->data);
    frames.push_back(f);
    s.bus->Publish(event);
  };
  publish(repo, events::kRepoCreated);
  model::Repo large = repo;
  large.repo_url = std::string(3 << 20, 'x');  // more than a socket takes at once
  publish(large, events::kRepoUpdated);
  for (int i = 0; i < 50; ++i) {
    repo.id = 100 + i;
    publish(repo, i % 2 == 0 ? events::kRepoUpdated : events::kRepoDeleted);
  }
  std::string want11 = std::string(SSEReplyHeader(11));
  std::string want10 = std::string(SSEReplyHeader(10)) + std::string(kConnectedFrame);
  auto chunk = [](std::string_view body) {
    std::ostringstream size;
    size << std::hex << body.size();
    return size.str() + "\r\n" + std::string(body) + "\r\n";
  };
  want11 += chunk(kConnectedFrame);
  for (const std::string& f : frames) {
    want11 += chunk(f);
    want10 += f;
  }
  v11.WaitFrames(1 + frames.size());
  v10.WaitFrames(1 + frames.size());
  EXPECT_EQ(v11.conn.data, want11);
  EXPECT_EQ(v10.conn.data, want10);
}

// A client that stops reading keeps a queue of 100 frames behind the write its socket does
// not take; later frames it loses, each with its log line, while a reading client gets all.
TEST(SSETest, StalledClientKeepsAQueueAndLosesTheRestLogged) {
  std::mutex mu;
  std::vector<std::string> dropped;
  logging::Capture capture([&](std::string_view line) {
    constexpr std::string_view kDrop = "Event channel full, dropping event: ";
    if (const std::size_t at = line.find(kDrop); at != std::string_view::npos) {
      std::lock_guard lock(mu);
      dropped.emplace_back(line.substr(at + kDrop.size(), events::EventID::kSize));
    }
  });
  TestServer s;
  StreamClient stalled(s.port());
  StreamClient reader(s.port());
  stalled.WaitFrames(1);  // and never reads again
  reader.WaitFrames(1);
  ASSERT_TRUE(WaitFor([&] { return s.bus->SubscriberCount() == 2; }));
  constexpr int kLarge = 24;  // 24 MiB, far more than the stalled socket's buffers take
  constexpr int kSmall = 150;
  // Published in batches the reader takes before the next: a reading stream keeps up, so it
  // loses nothing, while the stalled one falls ever further behind.
  std::vector<std::string> ids;
  model::Repo repo;
  repo.repo_url = std::string(1 << 20, 'x');
  std::string body;
  for (int i = 0; i < kLarge + kSmall; ++i) {
    if (i == kLarge) repo.repo_url = "small";
    repo.id = i + 1;
    auto event = std::make_shared<const events::Event>(
        events::NewRepoEvent(repo, std::string(events::kRepoUpdated)));
    ids.push_back(event->id.String());
    s.bus->Publish(event);
    if (i + 1 == kLarge || (i + 1 - kLarge) % 25 == 0 || i + 1 == kLarge + kSmall) {
      body = reader.WaitFrames(1 + static_cast<std::size_t>(i) + 1);
    }
  }
  std::size_t frames = 0;
  for (std::size_t at = body.find("\n\n"); at != std::string::npos;
       at = body.find("\n\n", at + 2)) {
    ++frames;
  }
  EXPECT_EQ(frames, 1u + kLarge + kSmall);
  std::lock_guard lock(mu);
  // The stalled stream holds 100 queued and one in flight, and its socket took a few MiB.
  EXPECT_GE(dropped.size(), 40u);
  EXPECT_LE(dropped.size(), static_cast<std::size_t>(kLarge + kSmall - 101));
  for (const std::string& id : dropped) {
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
  }
  // What it lost is the newest: the last event is among them.
  EXPECT_EQ(std::find(dropped.begin(), dropped.end(), ids.back()) != dropped.end(), true);
}

}  // namespace
}  // namespace korvane::api
