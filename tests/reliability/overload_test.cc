// Many idle or stalled connections, more connections than descriptors, and an event-stream
// client that never reads: the service keeps answering and its memory stays bounded.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/harness.h"

namespace korvane::reliability {
namespace {

namespace fs = std::filesystem;

// Sockets closed by the destructor.
struct Sockets {
  ~Sockets() { CloseAll(); }
  void CloseAll() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
  std::vector<int> fds;
};

const StartOptions kQuiet{.env = {{"MAX_WORKERS", "0"}, {"RECONCILE_TICK", "3600"}},
                          .nofile = 8192};

TEST(OverloadTest, IdleAndHalfSentConnectionsDoNotStarveHealth) {
  ASSERT_GE(RaiseFileLimit(), 4096u);
  Service svc;
  ASSERT_TRUE(svc.StartHealthy(kQuiet)) << svc.Log();
  const long base_files = svc.OpenFiles();
  const long base_rss = svc.RssKiB();
  Sockets idle;
  for (int i = 0; i < 2000; ++i) {
    const int fd = Connect(svc.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.fds.push_back(fd);
  }
  EXPECT_TRUE(testsupport::WaitFor([&] { return svc.OpenFiles() >= 2000; }, 10s))
      << svc.OpenFiles();
  EXPECT_TRUE(svc.Healthy());

  // Half a request line, then nothing.
  Sockets stalled;
  for (int i = 0; i < 500; ++i) {
    const int fd = Connect(svc.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /hea"));
    stalled.fds.push_back(fd);
  }
  EXPECT_TRUE(testsupport::WaitFor([&] { return svc.OpenFiles() >= 2500; }, 10s))
      << svc.OpenFiles();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(svc.Healthy());
  const long held_rss = svc.RssKiB();

  idle.CloseAll();
  stalled.CloseAll();
  EXPECT_TRUE(testsupport::WaitFor([&] { return svc.OpenFiles() <= base_files + 5; }, 10s))
      << svc.OpenFiles();
  EXPECT_TRUE(svc.Healthy());
  EXPECT_EQ(Request(svc.port(), "POST", "/api/repos", "{}")->status, 201);
  std::cout << "[ figures  ] 2500 connections held; VmRSS " << base_rss << " KiB before, "
            << held_rss << " KiB while held, " << svc.RssKiB() << " KiB after\n";
}

TEST(OverloadTest, OutOfDescriptorsPausesAcceptingWithoutSpinning) {
  RaiseFileLimit();
  Service svc;
  StartOptions opts = kQuiet;
  opts.nofile = 256;
  ASSERT_TRUE(svc.StartHealthy(opts)) << svc.Log();
  // Held in the listen backlog beyond what the service can accept.
  Sockets clients;
  for (int i = 0; i < 600; ++i) {
    const int fd = Connect(svc.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    clients.fds.push_back(fd);
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return svc.OpenFiles() >= 250; }, 10s)) << svc.OpenFiles();
  const long before = svc.CpuTicks();
  const long hz = ::sysconf(_SC_CLK_TCK);
  const auto t0 = std::chrono::steady_clock::now();
  // Two seconds of saturation, watched rather than slept through.
  (void)testsupport::WaitFor([&] { return std::chrono::steady_clock::now() - t0 >= 2s; }, 3s);
  const long used = svc.CpuTicks() - before;
  // A loop retrying accept at once would burn about a whole core (2 s); backing off costs
  // next to nothing. A fifth of that leaves room for a slow CI machine.
  EXPECT_LT(used, 2 * hz / 5) << used << " ticks of CPU in 2 s";

  clients.CloseAll();
  EXPECT_TRUE(testsupport::WaitFor([&] { return svc.Healthy(1s); }, 10s));
  // Recovered fully: the database can still open what it needs.
  std::optional<Reply> created = Request(svc.port(), "POST", "/api/repos", "{}");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201) << created->body;
  EXPECT_TRUE(svc.Healthy());
  std::cout << "[ figures  ] RLIMIT_NOFILE 256, 600 clients; CPU while saturated " << used << " of "
            << 2 * hz << " ticks\n";
}

// At the connection cap, with every connection an event stream (none idle to close for
// room), a new connection gets its 503 at once, without sending anything, and the waiting
// costs no CPU; once connections end, new ones are served.
TEST(OverloadTest, ConnectionCapAnswers503AtOnceAndWaitsWithoutCPU) {
  ASSERT_GE(RaiseFileLimit(), 4096u);
  Service svc;
  StartOptions opts = kQuiet;
  opts.env["MAX_CONNECTIONS"] = "1000";
  ASSERT_TRUE(svc.StartHealthy(opts)) << svc.Log();
  const long base_files = svc.OpenFiles();
  const std::string stream = "GET /events HTTP/1.1\r\nHost: t\r\n\r\n";
  Sockets held;
  for (int i = 0; i < 1000; ++i) {
    const int fd = Connect(svc.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    ASSERT_TRUE(SendAll(fd, stream));
    held.fds.push_back(fd);
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return svc.OpenFiles() >= base_files + 990; }, 10s))
      << svc.OpenFiles();
  // A few of ours may have been refused while connections of the start-up probes still
  // counted: top up until the cap answers.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        const int fd = Connect(svc.port(), 1s);
        if (fd < 0) return false;
        char first[12];
        const ssize_t n = ::recv(fd, first, sizeof first, MSG_WAITALL);
        if (n == 12 && std::string_view(first, 12) == "HTTP/1.1 503") {
          ::close(fd);
          return true;
        }
        if (!SendAll(fd, stream)) {
          ::close(fd);
          return false;
        }
        held.fds.push_back(fd);  // accepted under the cap: it streams now
        return false;
      },
      30s));
  // Each refused client sends nothing and reads: the 503 and then the close.
  std::chrono::microseconds slowest{0};
  for (int i = 0; i < 20; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = Connect(svc.port(), 5s);
    ASSERT_GE(fd, 0);
    const std::string got = ReadToClose(fd);
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - t0));
    ::close(fd);
    ASSERT_EQ(got.substr(0, 12), "HTTP/1.1 503") << got.substr(0, 200);
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nserver busy\n")) << got;
  }
  const long before = svc.CpuTicks();
  const long hz = ::sysconf(_SC_CLK_TCK);
  const auto t0 = std::chrono::steady_clock::now();
  (void)testsupport::WaitFor([&] { return std::chrono::steady_clock::now() - t0 >= 2s; }, 3s);
  const long used = svc.CpuTicks() - before;
  EXPECT_LT(used, 2 * hz / 5) << used << " ticks of CPU in 2 s at the cap";
  // Generous against a loaded machine; the figure printed is what counts.
  EXPECT_LT(slowest, 1s);

  for (int i = 0; i < 10; ++i) {
    ::close(held.fds.back());
    held.fds.pop_back();
  }
  EXPECT_TRUE(testsupport::WaitFor([&] { return svc.Healthy(1s); }, 10s));
  std::optional<Reply> created = Request(svc.port(), "POST", "/api/repos", "{}");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201);
  std::cout << "[ figures  ] MAX_CONNECTIONS 1000 reached: slowest 503 of 20 after "
            << slowest.count() << " us; CPU while waiting at the cap " << used << " of " << 2 * hz
            << " ticks\n";
}

// Headers that never end: one too large is refused at the limit and dropped; one under it
// costs about what was received.
TEST(OverloadTest, HalfSentHeadersHoldLittleMemory) {
  ASSERT_GE(RaiseFileLimit(), 4096u);
  const std::string start = "GET /health HTTP/1.1\r\nHost: t\r\nX-Pad: ";
#if defined(__SANITIZE_ADDRESS__)
  constexpr long kMaxKiB = 200 * 1024;  // red zones and the allocator's quarantine
#else
  constexpr long kMaxKiB = 100 * 1024;
#endif
  long small_growth = 0;
  long big_peak = 0;
  {  // 1,000 headers of 60 KiB, under the limit, held open.
    Service svc;
    ASSERT_TRUE(svc.StartHealthy(kQuiet)) << svc.Log();
    const long base = svc.RssKiB();
    Sockets small;
    const std::string pad(60 << 10, 'q');
    for (int i = 0; i < 1000; ++i) {
      const int fd = Connect(svc.port());
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(SendAll(fd, start + pad));
      small.fds.push_back(fd);
    }
    // Until the service has read them all: VmRSS the same over half a second.
    for (long last = -1, now = svc.RssKiB(); now != last;) {
      (void)testsupport::WaitFor([] { return false; }, 500ms);
      last = now;
      now = svc.RssKiB();
    }
    small_growth = svc.RssKiB() - base;
    EXPECT_TRUE(svc.Healthy());
    EXPECT_LT(small_growth, kMaxKiB) << "1,000 held 60 KiB headers: VmRSS +" << small_growth;
  }
  {  // 1,000 clients, each sending 1 MiB of a header and never its end, 8 at a time.
    Service svc;
    ASSERT_TRUE(svc.StartHealthy(kQuiet)) << svc.Log();
    const long base = svc.RssKiB();
    Sockets big;
    std::mutex mu;
    std::atomic<int> next{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t) {
      senders.emplace_back([&] {
        const std::string pad(1 << 20, 'p');
        while (next++ < 1000) {
          const int fd = Connect(svc.port(), 5s);
          if (fd < 0) continue;
          SendAll(fd, start + pad);  // stops once the server has refused and closed
          std::lock_guard lock(mu);
          big.fds.push_back(fd);
        }
      });
    }
    for (std::thread& t : senders) t.join();
    (void)testsupport::WaitFor([] { return false; },
                               1s);  // the refused ones are drained and closed
    big_peak = svc.PeakRssKiB() - base;
    EXPECT_TRUE(svc.Healthy());
    EXPECT_LT(big_peak, kMaxKiB) << "1,000 refused 1 MiB headers: peak VmRSS +" << big_peak;
  }
  std::cout << "[ figures  ] 1000 unfinished 60 KiB headers held: VmRSS +" << small_growth
            << " KiB; 1000 unfinished 1 MiB headers: peak VmRSS +" << big_peak << " KiB\n";
}

// A list of about 60 MB is held once while it is sent, not as several copies.
TEST(OverloadTest, LargeRepoListIsHeldOnce) {
  Service svc;
  ASSERT_TRUE(svc.StartHealthy(kQuiet)) << svc.Log();
  // 300 records with 200 KB URLs, all of one user.
  {
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        Client client(svc.port());
        const std::string body =
            "{\"repo_url\":\"https://g/" + std::string(200 * 1000, 'r') + "\",\"user_id\":\"big\"}";
        while (next++ < 300) {
          std::optional<Reply> r = client.Request("POST", "/api/repos", body);
          if (!r || r->status != 201) ++failures;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(failures.load(), 0);
  }
  // Settle the allocator: one small list first.
  ASSERT_EQ(Request(svc.port(), "GET", "/api/repos")->status, 200);
  auto get = [&](std::size_t& length) {
    std::optional<Reply> r = Client(svc.port(), 60s).Request("GET", "/api/repos?user_id=big");
    if (!r || r->status != 200) return false;
    length = r->body.size();
    return r->body.front() == '[' && r->body.ends_with("]\n") &&
           r->headers["content-length"] == std::to_string(length);
  };
  const long base = svc.RssKiB();
  std::size_t list_bytes = 0;
  ASSERT_TRUE(get(list_bytes));
  const long one = svc.PeakRssKiB() - base;
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      std::size_t n = 0;
      if (!get(n) || n != list_bytes) ++bad;
    });
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  const long eight = svc.PeakRssKiB() - base;
  const long list_kib = static_cast<long>(list_bytes >> 10);
  // The records themselves, once, plus room; a JSON text and its copies beside them would be
  // at least twice the list.
  EXPECT_LT(one, 2 * list_kib) << "one GET: peak VmRSS +" << one << " KiB for " << list_kib;
  EXPECT_TRUE(svc.Healthy());
  std::cout << "[ figures  ] list of " << list_kib << " KiB: peak VmRSS +" << one
            << " KiB for one GET, +" << eight << " KiB for 8 at once (base " << base << " KiB)\n";
}

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

// Reads an event stream and collects the IDs of the "repo_created" frames.
class StreamReader {
 public:
  explicit StreamReader(int port) {
    fd_ = Connect(port, 30s);
    if (fd_ < 0 || !SendAll(fd_, "GET /events HTTP/1.1\r\nHost: t\r\n\r\n")) return;
    thread_ = std::thread([this] { run(); });
  }
  ~StreamReader() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return ids_.size();
  }
  bool Connected() const { return connected_; }
  // How many of `ids` have arrived.
  std::size_t Received(const std::vector<std::int64_t>& ids) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(ids.begin(), ids.end(), [&](std::int64_t id) { return ids_.count(id) > 0; }));
  }

 private:
  void run() {
    static constexpr std::string_view kMarker = "event: repo_created\ndata: {\"repo\":{\"id\":";
    std::string buf;
    char chunk[65536];
    for (ssize_t n; (n = ::recv(fd_, chunk, sizeof chunk, 0)) > 0;) {
      buf.append(chunk, static_cast<std::size_t>(n));
      if (!connected_ && buf.find("event: connected\n") != std::string::npos) connected_ = true;
      std::size_t pos = 0;
      for (;;) {
        const std::size_t at = buf.find(kMarker, pos);
        if (at == std::string::npos) {
          pos = buf.size() > kMarker.size() ? buf.size() - kMarker.size() : 0;
          break;
        }
        const std::size_t digits = at + kMarker.size();
        const std::size_t end = buf.find_first_not_of("0123456789", digits);
        if (end == std::string::npos) {
          pos = at;
          break;
        }
        std::int64_t id = 0;
        std::from_chars(buf.data() + digits, buf.data() + end, id);
        std::lock_guard lock(mu_);
        ids_.insert(id);
        pos = end;
      }
      buf.erase(0, pos);
    }
  }

  int fd_ = -1;
  std::atomic<bool> connected_{false};
  std::mutex mu_;
  std::set<std::int64_t> ids_;  // guarded by mu_
  std::thread thread_;
};

// `total` registrations from 8 threads; the mean time of one POST in microseconds.
double publish(int port, int total, const std::string& url, std::atomic<int>& failures) {
  std::atomic<int> next{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      Client client(port);
      while (next++ < total) {
        std::optional<Reply> r = client.Request("POST", "/api/repos",
                                                "{\"repo_url\":\"" + url + "\",\"user_id\":\"p\"}");
        if (!r || r->status != 201) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const auto spent =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  return static_cast<double>(spent.count()) * 8 / total;
}

TEST(OverloadTest, StalledStreamReaderSlowsNoOneAndHoldsLittleMemory) {
  const int events = LongTests() ? 50000 : 10000;
  // On tmpfs, so that disk syncs do not dominate the POST times being compared.
  testsupport::TempDir shm_parent;
  const fs::path shm = fs::path("/dev/shm") / shm_parent.path().filename();
  fs::create_directory(shm);
  Service svc;
  StartOptions opts = kQuiet;
  opts.env["DB_PATH"] = (shm / "korvane.db").string();
  ASSERT_TRUE(svc.StartHealthy(opts)) << svc.Log();
  // Large records, so that queueing every event for the stalled client would show in RSS.
  const std::string url = "https://git.example/" + std::string(8192, 'r') + ".git";
  StreamReader reader(svc.port());
  ASSERT_TRUE(testsupport::WaitFor([&] { return reader.Connected(); }, 10s));
  std::atomic<int> failures{0};
  const int warmup = 1000;
  const double alone_us = publish(svc.port(), warmup, url, failures);
  const long base_rss = svc.RssKiB();

  // The stalled client: a small receive buffer, the first frame read, then nothing.
  const int stalled = Connect(svc.port());
  const int small = 4096;
  ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(SendAll(stalled, "GET /events HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::string first;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        char c[4096];
        const ssize_t n = ::recv(stalled, c, sizeof c, MSG_DONTWAIT);
        if (n > 0) first.append(c, static_cast<std::size_t>(n));
        return first.find("event: connected\n") != std::string::npos;
      },
      10s));

  std::atomic<bool> sampling{true};
  std::atomic<long> peak_rss{base_rss};
  std::thread sampler([&] {
    while (sampling) {
      peak_rss = std::max(peak_rss.load(), svc.RssKiB());
      std::this_thread::sleep_for(20ms);
    }
  });
  const double stalled_us = publish(svc.port(), events, url, failures);
  sampling = false;
  sampler.join();

  EXPECT_EQ(failures.load(), 0);
  // The other reader is not waited for either: when it falls behind the unpaced publishers
  // (as under a sanitizer), its own queue drops events, as the design allows. What it must
  // get is shown below with the publisher paced.
  (void)testsupport::WaitFor(
      [&] { return reader.Count() == static_cast<std::size_t>(warmup + events); }, 10s);
  const std::size_t unpaced_received = reader.Count();
  // Generous: a publisher held up by the stalled client would wait for ever, not 5 times.
  EXPECT_LT(stalled_us, 5 * alone_us + 2000) << alone_us << " us alone";
  const long growth = peak_rss.load() - base_rss;
  // Holding every event for the stalled client would take more than 80 MiB (more still with
  // AddressSanitizer's red zones, whose allocator also keeps more memory resident: there the
  // growth without any such holding is already 59-64 MiB, so its bound sits just below 80).
#if defined(__SANITIZE_ADDRESS__)
  constexpr long kMaxGrowthKiB = 76 * 1024;
#else
  constexpr long kMaxGrowthKiB = 40 * 1024;
#endif
  EXPECT_LT(growth, kMaxGrowthKiB) << "VmRSS grew by " << growth << " KiB";
  EXPECT_TRUE(svc.Healthy());

  // A reader that keeps up loses nothing, the stalled client still connected: batches of
  // half its queue, each sent once the reader has the one before.
  Client paced(svc.port());
  std::vector<std::int64_t> paced_ids;
  for (int batch = 0; batch < 40; ++batch) {
    for (int i = 0; i < 50; ++i) {
      std::optional<Reply> r =
          paced.Request("POST", "/api/repos", "{\"repo_url\":\"" + url + "\",\"user_id\":\"p\"}");
      ASSERT_TRUE(r && r->status == 201);
      paced_ids.push_back(std::stoll(testsupport::Field(r->body, "id")));
    }
    ASSERT_TRUE(
        testsupport::WaitFor([&] { return reader.Received(paced_ids) == paced_ids.size(); }, 30s))
        << reader.Received(paced_ids) << " of " << paced_ids.size() << " paced events";
  }
  ::close(stalled);
  EXPECT_TRUE(svc.Healthy());
  std::cout << "[ figures  ] " << events << " events with a stalled reader: POST " << stalled_us
            << " us vs " << alone_us << " us alone; VmRSS " << base_rss << " KiB, peak +" << growth
            << " KiB; the other reader got " << unpaced_received << " of " << warmup + events
            << " unpaced, " << reader.Received(paced_ids) << " of " << paced_ids.size()
            << " paced; drops logged: " << countOf(svc.Log(), "Event channel full, dropping event")
            << "\n";
  svc.Kill();
  fs::remove_all(shm);
}

}  // namespace
}  // namespace korvane::reliability
