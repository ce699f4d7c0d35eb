// Many idle or stalled connections, more connections than descriptors, and an event-stream
// client that never reads: the service keeps answering and its memory stays bounded.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
  EXPECT_TRUE(WaitUntil([&] { return svc.OpenFiles() >= 2000; }, 10s))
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
  EXPECT_TRUE(WaitUntil([&] { return svc.OpenFiles() >= 2500; }, 10s))
      << svc.OpenFiles();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(svc.Healthy());
  const long held_rss = svc.RssKiB();

  idle.CloseAll();
  stalled.CloseAll();
  EXPECT_TRUE(WaitUntil([&] { return svc.OpenFiles() <= base_files + 5; }, 10s))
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
  ASSERT_TRUE(WaitUntil([&] { return svc.OpenFiles() >= 250; }, 10s)) << svc.OpenFiles();
  const long before = svc.CpuTicks();
  const long hz = ::sysconf(_SC_CLK_TCK);
  const auto t0 = std::chrono::steady_clock::now();
  // Two seconds of saturation, watched rather than slept through.
  WaitUntil([&] { return std::chrono::steady_clock::now() - t0 >= 2s; }, 3s);
  const long used = svc.CpuTicks() - before;
  // A loop retrying accept at once would burn about a whole core (2 s); backing off costs
  // next to nothing. A fifth of that leaves room for a slow CI machine.
  EXPECT_LT(used, 2 * hz / 5) << used << " ticks of CPU in 2 s";

  clients.CloseAll();
  EXPECT_TRUE(WaitUntil([&] { return svc.Healthy(1s); }, 10s));
  // Recovered fully: the database can still open what it needs.
  std::optional<Reply> created = Request(svc.port(), "POST", "/api/repos", "{}");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201) << created->body;
  EXPECT_TRUE(svc.Healthy());
  std::cout << "[ figures  ] RLIMIT_NOFILE 256, 600 clients; CPU while saturated " << used
            << " of " << 2 * hz << " ticks\n";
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
        std::optional<Reply> r = client.Request(
            "POST", "/api/repos", "{\"repo_url\":\"" + url + "\",\"user_id\":\"p\"}");
        if (!r || r->status != 201) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - t0);
  return static_cast<double>(spent.count()) * 8 / total;
}

TEST(OverloadTest, StalledStreamReaderSlowsNoOneAndHoldsLittleMemory) {
  const int events = LongTests() ? 50000 : 10000;
  // On tmpfs, so that disk syncs do not dominate the POST times being compared.
  testenv::TempDir shm_parent;
  const fs::path shm = fs::path("/dev/shm") / shm_parent.path().filename();
  fs::create_directory(shm);
  Service svc;
  StartOptions opts = kQuiet;
  opts.env["DB_PATH"] = (shm / "korvane.db").string();
  ASSERT_TRUE(svc.StartHealthy(opts)) << svc.Log();
  // Large records, so that queueing every event for the stalled client would show in RSS.
  const std::string url = "https://git.example/" + std::string(8192, 'r') + ".git";
  StreamReader reader(svc.port());
  ASSERT_TRUE(WaitUntil([&] { return reader.Connected(); }, 10s));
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
  ASSERT_TRUE(WaitUntil([&] {
    char c[4096];
    const ssize_t n = ::recv(stalled, c, sizeof c, MSG_DONTWAIT);
    if (n > 0) first.append(c, static_cast<std::size_t>(n));
    return first.find("event: connected\n") != std::string::npos;
  }, 10s));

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
  EXPECT_TRUE(WaitUntil([&] { return reader.Count() == static_cast<std::size_t>(warmup + events); },
                        30s))
      << reader.Count() << " of " << warmup + events << " events; drops logged: "
      << countOf(svc.Log(), "Event channel full, dropping event");
  // Generous: a publisher held up by the stalled client would wait for ever, not 5 times.
  EXPECT_LT(stalled_us, 5 * alone_us + 2000) << alone_us << " us alone";
  const long growth = peak_rss.load() - base_rss;
  // Holding every event for the stalled client would take more than 80 MiB (more still with
  // AddressSanitizer's red zones, whose allocator also keeps more memory resident).
#if defined(__SANITIZE_ADDRESS__)
  constexpr long kMaxGrowthKiB = 64 * 1024;
#else
  constexpr long kMaxGrowthKiB = 40 * 1024;
#endif
  EXPECT_LT(growth, kMaxGrowthKiB) << "VmRSS grew by " << growth << " KiB";
  EXPECT_TRUE(svc.Healthy());
  ::close(stalled);
  EXPECT_TRUE(svc.Healthy());
  std::cout << "[ figures  ] " << events << " events with a stalled reader: POST " << stalled_us
            << " us vs " << alone_us << " us alone; VmRSS " << base_rss << " KiB, peak +"
            << growth << " KiB; reader got " << reader.Count() << "\n";
  svc.Kill();
  fs::remove_all(shm);
}

}  // namespace
}  // namespace korvane::reliability
