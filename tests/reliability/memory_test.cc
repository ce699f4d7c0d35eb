// The memory of replies that many clients hold at once: event streams whose clients never
// read while large events go out, and large list replies requested together. What a client
// waits for is shared or bounded, not copied per client, and it is given back afterwards.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/harness.h"

namespace korvane::reliability {
namespace {

const StartOptions kQuiet{.env = {{"MAX_WORKERS", "0"}, {"RECONCILE_TICK", "3600"}},
                          .nofile = 8192};

// Sockets closed by the destructor.
struct Sockets {
  ~Sockets() {
    for (int fd : fds) ::close(fd);
  }
  std::vector<int> fds;
};

// A loopback connection whose receive buffer is small, so that the server's writes to it
// stall after a few KiB, as for a client that never reads; -1 on failure.
int stalledConnection(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

// Reads from `fd` until `done` holds for what came, the peer closes or 20 s pass.
template <typename Done>
std::string readUntil(int fd, const Done& done) {
  std::string in;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  char buf[65536];
  while (!done(in) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return in;
}

// The highest VmRSS of `svc` while it runs, sampled every 5 ms.
class PeakSampler {
 public:
  explicit PeakSampler(const Service& svc) {
    thread_ = std::thread([this, &svc] {
      while (!done_) {
        peak_ = std::max(peak_.load(), svc.RssKiB());
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~PeakSampler() { Stop(); }
  long Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// 300 stream clients that never read, one registration with a 1,000,000-byte repo_url and
// five stops: six events of about 1 MB. A stream holds the events it has not sent yet by
// reference, so the memory follows the six events, not the 300 clients (a copy of the
// pending frame per client is 300 MB and more). One reader on the same path gets all six
// frames whole, through the same shared bytes.
TEST(MemoryTest, StreamsThatNeverReadShareTheEvents) {
  ASSERT_GE(RaiseFileLimit(), 1024u);
  constexpr int kClients = 300;
  const std::string url = "https://example.invalid/" + std::string(1'000'000 - 24, 'u');
  for (const std::string path : {"/events", "/api/events"}) {
    SCOPED_TRACE(path);
    Service svc;
    ASSERT_TRUE(svc.StartHealthy(kQuiet)) << svc.Log();
    const long files = svc.OpenFiles();
    Sockets stalled;
    for (int i = 0; i < kClients; ++i) {
      const int fd = stalledConnection(svc.port());
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
      stalled.fds.push_back(fd);
    }
    // The reader asks with HTTP/1.0: the frames come without chunk framing.
    const int reader = Connect(svc.port(), 30s);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(SendAll(reader, "GET " + path + " HTTP/1.0\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(testsupport::WaitFor([&] { return svc.OpenFiles() >= files + kClients; }, 10s));
    std::this_thread::sleep_for(300ms);  // every stream past its first write
    const long connected = svc.RssKiB();

    PeakSampler peak(svc);
    Client client(svc.port(), 30s);
    std::optional<Reply> created =
        client.Request("POST", "/api/repos", R"({"repo_url":")" + url + R"(","user_id":"u"})");
    ASSERT_TRUE(created && created->status == 201);
    const std::string id =
        std::to_string(std::atol(created->body.c_str() + created->body.find("\"id\":") + 5));
    for (int i = 0; i < 5; ++i) {
      std::optional<Reply> stopped = client.Request("POST", "/api/repos/" + id + "/stop");
      ASSERT_TRUE(stopped && stopped->status == 200);
    }
    std::this_thread::sleep_for(1s);  // every stream has taken what it can
    const long top = std::max(peak.Stop(), svc.RssKiB());
    const long grown = top - connected;
    EXPECT_TRUE(svc.Healthy());

    const std::string got =
        readUntil(reader, [&](const std::string& in) { return countOf(in, url) >= 6; });
    ::close(reader);
    EXPECT_EQ(countOf(got, url), 6u);
    EXPECT_EQ(countOf(got, "event: repo_updated\ndata: {"), 5u);
    EXPECT_EQ(countOf(got, "event: repo_created\ndata: {"), 1u);
    // Six events of 1 MB, their frames, and the requests that made them (about 70 MB with
    // what the pools' threads keep of the 1 MB bodies), against 300 MB and more for one
    // pending copy per client.
    EXPECT_LT(grown, 160 * 1024) << "VmRSS +" << grown << " KiB";
    std::cout << "[ figures  ] " << path << ": " << kClients
              << " streams never reading, six events of 1 MB: VmRSS +" << grown << " KiB (from "
              << connected << " KiB)\n";
  }
}

// Reads one reply with Content-Length on its own connection, keeping only an FNV-1a hash
// and the length of the body. False when the connection failed.
bool hashedGet(int port, const std::string& target, int& status, std::size_t& length,
               std::uint64_t& hash) {
  const int fd = Connect(port, 300s);  // a list waits for those before it
  if (fd < 0) return false;
  bool ok = SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string in;
  char buf[65536];
  std::size_t head_end = std::string::npos;
  while (ok && (head_end = in.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ok = n > 0;
    if (ok) in.append(buf, static_cast<std::size_t>(n));
  }
  if (ok) {
    status = std::atoi(in.c_str() + 9);
    const std::size_t at = in.find("Content-Length: ");
    length = at < head_end ? std::strtoul(in.c_str() + at + 16, nullptr, 10) : 0;
    hash = 14695981039346656037ull;
    auto take = [&](const char* p, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        hash = (hash ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
      }
    };
    std::size_t got = std::min(in.size() - head_end - 4, length);
    take(in.data() + head_end + 4, got);
    while (ok && got < length) {
      const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, length - got), 0);
      ok = n > 0;
      if (ok) take(buf, static_cast<std::size_t>(n));
      if (ok) got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return ok;
}

// 40 records of 1 MiB, then 10 clients GET the 40 MB list at once: the large lists are built
// one at a time and a new one starts only while those in flight hold little, so the peak is
// far below 10 lists (400 MB), every reply has the same bytes as one asked alone, and the
// memory returns to its level afterwards.
TEST(MemoryTest, ConcurrentLargeListsAreBoundedAndGivenBack) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's allocator keeps freed memory (no malloc_trim), and "
                  "its lists take minutes one after another";
#endif
  constexpr int kRecords = 40;
  constexpr int kClients = 10;
  Service svc;
  ASSERT_TRUE(svc.StartHealthy(kQuiet)) << svc.Log();
  {
    const std::string head = R"({"repo_url":"https://example.invalid/)";
    const std::string tail = R"(","user_id":"big"})";
    const std::string body = head + std::string((1 << 20) - head.size() - tail.size(), 'r') + tail;
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
      posters.emplace_back([&] {
        Client client(svc.port(), 30s);
        while (next++ < kRecords) {
          std::optional<Reply> r = client.Request("POST", "/api/repos", body);
          if (!r || r->status != 201) ++failures;
        }
      });
    }
    for (std::thread& t : posters) t.join();
    ASSERT_EQ(failures.load(), 0);
  }
  const long settled = svc.RssKiB();
  int status = 0;
  std::size_t length = 0;
  std::uint64_t hash = 0;
  ASSERT_TRUE(hashedGet(svc.port(), "/api/repos?user_id=big", status, length, hash));
  ASSERT_EQ(status, 200);
  ASSERT_GT(length, std::size_t{kRecords} << 20);
  // The level: one list alone, its memory given back.
  ASSERT_TRUE(testsupport::WaitFor([&] { return svc.RssKiB() < settled + 32 * 1024; }, 10s))
      << svc.RssKiB() << " KiB after one list, " << settled << " KiB before";
  const long base = svc.RssKiB();

  PeakSampler peak(svc);
  std::atomic<int> same{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kClients; ++i) {
    readers.emplace_back([&] {
      int s = 0;
      std::size_t n = 0;
      std::uint64_t h = 0;
      if (hashedGet(svc.port(), "/api/repos?user_id=big", s, n, h) && s == 200 && n == length &&
          h == hash) {
        ++same;
      }
    });
  }
  for (std::thread& t : readers) t.join();
  const long grown = peak.Stop() - base;
  EXPECT_EQ(same.load(), kClients);
  // At most one list being read plus the gate's budget of 64 MiB in flight, with room (about
  // 130 MB); 10 lists held at once would be 400 MB and more.
  EXPECT_LT(grown, 260 * 1024) << "peak VmRSS +" << grown << " KiB";
  long after = 0;
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        after = svc.RssKiB();
        return after < base + 64 * 1024;
      },
      10s))
      << "VmRSS " << after << " KiB after the replies, " << base << " KiB before";
  EXPECT_TRUE(svc.Healthy());
  std::cout << "[ figures  ] " << kClients << " lists of " << (length >> 10)
            << " KiB at once: peak VmRSS +" << grown << " KiB, " << after << " KiB after (from "
            << base << " KiB)\n";
}

}  // namespace
}  // namespace korvane::reliability
