// idle_flood: holds N connections to the service that send nothing, reopening each one the
// server closes or answers (as an attacker would), while a prober asks GET /health on a new
// connection at a fixed rate. Prints the share of probes answered 200 and their latency.
//
//   idle_flood PORT IDLE PROBES INTERVAL_MS
//
// Output (one line): "probes_200=<n>/<total> p50_ms=.. p99_ms=.. max_ms=.. held=<n>
// reopened=<n> other=<status counts>".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in target(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A non-blocking connection under way, or -1.
int openIdle(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in addr = target(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One GET /health on a new connection: the status (0 when none came) and the time taken.
int probe(int port, double& ms) {
  const auto t0 = Clock::now();
  int status = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    const timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const sockaddr_in addr = target(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      const char req[] = "GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
      if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) == sizeof req - 1) {
        std::string got;
        char buf[4096];
        for (ssize_t n; got.find("\r\n\r\n") == std::string::npos &&
                        (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
          got.append(buf, static_cast<std::size_t>(n));
        }
        if (got.size() >= 12 && got.starts_with("HTTP/1.")) status = std::atoi(got.c_str() + 9);
      }
    }
    ::close(fd);
  }
  ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: idle_flood PORT IDLE PROBES INTERVAL_MS\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int idle = std::atoi(argv[2]);
  const int probes = std::atoi(argv[3]);
  const int interval_ms = std::atoi(argv[4]);

  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::atomic<bool> stop{false};
  std::atomic<long> reopened{0};
  std::atomic<int> held{0};
  auto watch = [&](int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  };
  for (int i = 0; i < idle; ++i) {
    const int fd = openIdle(port);
    if (fd < 0) {
      std::fprintf(stderr, "idle_flood: connection %d failed: %s\n", i, std::strerror(errno));
      break;
    }
    watch(fd);
    held.fetch_add(1);
  }
  // Anything the server sends (a 503) or a close: the attacker reopens the connection.
  std::thread flooder([&] {
    std::vector<epoll_event> events(1024);
    while (!stop.load()) {
      const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        const int again = openIdle(port);
        if (again < 0) {
          held.fetch_sub(1);
          continue;
        }
        watch(again);
        reopened.fetch_add(1);
      }
    }
  });
  // Let the service take in the flood before probing.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  std::vector<double> ok_ms;
  std::map<int, int> other;
  double worst = 0;
  for (int i = 0; i < probes; ++i) {
    double ms = 0;
    const int status = probe(port, ms);
    worst = std::max(worst, ms);
    if (status == 200) {
      ok_ms.push_back(ms);
    } else {
      ++other[status];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
  stop.store(true);
  flooder.join();
  std::sort(ok_ms.begin(), ok_ms.end());
  auto pct = [&](double p) {
    if (ok_ms.empty()) return 0.0;
    return ok_ms[std::min(ok_ms.size() - 1, static_cast<std::size_t>(p * ok_ms.size()))];
  };
  std::string others;
  for (const auto& [status, count] : other) {
    others += (others.empty() ? "" : ",") + std::to_string(status) + ":" + std::to_string(count);
  }
  std::printf(
      "probes_200=%zu/%d p50_ms=%.2f p99_ms=%.2f max_ms=%.2f held=%d reopened=%ld other=%s\n",
      ok_ms.size(), probes, pct(0.5), pct(0.99), worst, held.load(), reopened.load(),
      others.empty() ? "-" : others.c_str());
  return 0;
}
