// reply_memory: the service's memory under event streams that never read and under many
// large list replies at once (loopback only). VmRSS is read from /proc/PID/status.
//
//   reply_memory streams PORT PID PATH CLIENTS URL_BYTES STOPS
//       CLIENTS connections GET PATH (/events or /api/events) and never read; then one
//       registration whose repo_url is URL_BYTES long, then STOPS stops of it. Reports VmRSS
//       before, its peak while the streams hold the events (VmHWM included), what is held 2 s
//       later, and VmRSS 2 s after the clients have gone.
//   reply_memory lists PORT PID RECORDS BODY_BYTES CLIENTS
//       one keep-alive client registers RECORDS records of user "big", each body padded
//       through its repo_url to BODY_BYTES; then CLIENTS connections at once GET
//       /api/repos?user_id=big and read their replies. Reports VmRSS before, its peak during
//       the replies (and VmHWM, the process's peak), VmRSS 2 s after the last, and whether every
//       reply was 200 with the same bytes (an FNV-1a hash of each body; the bodies are not kept).
// Results go to stdout as "key value" pairs on one line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

long rssKiB(int pid, const char* key = "VmRSS:") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
  }
  return -1;
}

// The highest VmRSS seen while it runs, sampled every 10 ms.
class PeakSampler {
 public:
  explicit PeakSampler(int pid) : pid_(pid) {
    thread_ = std::thread([this] {
      while (!done_) {
        const long v = rssKiB(pid_);
        if (v > peak_) peak_ = v;
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  long Stop() {
    done_ = true;
    thread_.join();
    return peak_;
  }

 private:
  int pid_;
  std::atomic<bool> done_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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

bool sendAll(int fd, const std::string& s) {
  for (std::size_t off = 0; off < s.size();) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

struct Reply {
  int status = 0;
  std::size_t length = 0;
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a of the body
  std::string body;                              // kept only when asked
};

// Sends `request` on `fd` and reads one reply with Content-Length, hashing its body.
bool roundTrip(int fd, const std::string& request, Reply& reply, bool keep_body) {
  if (!sendAll(fd, request)) return false;
  std::string in;
  char buf[65536];
  std::size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
  }
  reply = Reply{};
  reply.status = std::atoi(in.c_str() + 9);
  for (std::size_t p = in.find("\r\n"); p < head_end; p = in.find("\r\n", p + 2)) {
    if (strncasecmp(in.c_str() + p + 2, "content-length:", 15) == 0) {
      reply.length = std::strtoul(in.c_str() + p + 17, nullptr, 10);
    }
  }
  std::size_t got = 0;
  auto take = [&](const char* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      reply.hash = (reply.hash ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
    }
    if (keep_body) reply.body.append(data, n);
    got += n;
  };
  take(in.data() + head_end + 4, std::min(in.size() - head_end - 4, reply.length));
  while (got < reply.length) {
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, reply.length - got), 0);
    if (n <= 0) return false;
    take(buf, static_cast<std::size_t>(n));
  }
  return true;
}

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string registration(std::size_t url_bytes, const std::string& user) {
  const std::string head = "https://example.invalid/";
  std::string url = head;
  if (url_bytes > head.size()) url.append(url_bytes - head.size(), 'u');
  return R"({"repo_url":")" + url + R"(","user_id":")" + user + R"("})";
}

int runStreams(int port, int pid, const std::string& path, int clients, std::size_t url_bytes,
               int stops) {
  const long before = rssKiB(pid);
  std::vector<int> fds;
  const std::string get = "GET " + path + " HTTP/1.1\r\nHost: b\r\n\r\n";
  for (int i = 0; i < clients; ++i) {
    const int fd = connectTo(port);
    if (fd < 0 || !sendAll(fd, get)) {
      std::fprintf(stderr, "stream %d: no connection\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(1s);  // every stream subscribed
  const long connected = rssKiB(pid);
  PeakSampler peak(pid);
  const int fd = connectTo(port);
  Reply reply;
  if (fd < 0 || !roundTrip(fd, post("/api/repos", registration(url_bytes, "u")), reply, true) ||
      reply.status != 201) {
    std::fprintf(stderr, "registration: status %d\n", reply.status);
    return 1;
  }
  const long id = std::atol(reply.body.c_str() + reply.body.find("\"id\":") + 5);
  int stopped = 0;
  for (int i = 0; i < stops; ++i) {
    if (roundTrip(fd, post("/api/repos/" + std::to_string(id) + "/stop", ""), reply, false) &&
        reply.status == 200) {
      ++stopped;
    }
  }
  ::close(fd);
  std::this_thread::sleep_for(2s);
  const long held = rssKiB(pid);
  const long top = std::max(peak.Stop(), rssKiB(pid, "VmHWM:"));
  for (const int c : fds) ::close(c);
  std::this_thread::sleep_for(2s);
  const long after = rssKiB(pid);
  std::printf(
      "streams %d path %s url_bytes %zu stops_200 %d rss_before_kib %ld rss_connected_kib %ld "
      "peak_kib %ld held_kib %ld after_close_kib %ld\n",
      clients, path.c_str(), url_bytes, stopped, before, connected, top, held, after);
  return 0;
}

int runLists(int port, int pid, int records, std::size_t body_bytes, int clients) {
  {
    const int fd = connectTo(port);
    const std::string empty = registration(0, "big");
    const std::size_t url_bytes = body_bytes > empty.size() ? body_bytes - empty.size() + 24 : 0;
    const std::string request = post("/api/repos", registration(url_bytes, "big"));
    Reply reply;
    for (int i = 0; i < records; ++i) {
      if (fd < 0 || !roundTrip(fd, request, reply, false) || reply.status != 201) {
        std::fprintf(stderr, "registration %d: status %d\n", i, reply.status);
        return 1;
      }
    }
    ::close(fd);
  }
  std::this_thread::sleep_for(1s);
  const long before = rssKiB(pid);
  PeakSampler peak(pid);
  std::vector<Reply> replies(static_cast<std::size_t>(clients));
  std::atomic<int> failed{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      const int fd = connectTo(port);
      if (fd < 0 || !roundTrip(fd, "GET /api/repos?user_id=big HTTP/1.1\r\nHost: b\r\n\r\n",
                               replies[static_cast<std::size_t>(i)], false)) {
        ++failed;
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(2s);
  const long after = rssKiB(pid);
  const long top = peak.Stop();
  int ok = 0;
  bool same = true;
  for (const Reply& r : replies) {
    ok += r.status == 200 ? 1 : 0;
    same = same && r.length == replies[0].length && r.hash == replies[0].hash;
  }
  std::printf(
      "records %d body_bytes %zu clients %d list_bytes %zu replies_200 %d failed %d identical %d "
      "seconds %.2f rss_before_kib %ld peak_kib %ld hwm_kib %ld after_kib %ld\n",
      records, body_bytes, clients, replies[0].length, ok, failed.load(), same ? 1 : 0, seconds,
      before, top, rssKiB(pid, "VmHWM:"), after);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "streams" && argc == 8) {
    return runStreams(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], std::atoi(argv[5]),
                      std::strtoul(argv[6], nullptr, 10), std::atoi(argv[7]));
  }
  if (mode == "lists" && argc == 7) {
    return runLists(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                    std::strtoul(argv[5], nullptr, 10), std::atoi(argv[6]));
  }
  std::fprintf(stderr,
               "usage: reply_memory streams PORT PID PATH CLIENTS URL_BYTES STOPS\n"
               "       reply_memory lists PORT PID RECORDS BODY_BYTES CLIENTS\n");
  return 2;
}
