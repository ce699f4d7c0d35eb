// httpload: small HTTP load and latency tools for bench/run (loopback only).
//
//   httpload post  PORT CLIENTS SECONDS [BODY_BYTES]
//                                          CLIENTS keep-alive connections, each POSTing
//                                          /api/repos back to back; counts 201 and the rest.
//                                          With BODY_BYTES the user_id is padded so that
//                                          every body is exactly that long
//   httpload probe PORT PATH RATE SECONDS  one connection, GET PATH at RATE per second;
//                                          latency percentiles of the replies
//   httpload start PORT BINARY             starts BINARY (environment and working directory
//                                          inherited), polls GET /health every 0.2 ms and
//                                          reports the time from spawn to the first 200;
//                                          then SIGTERM, and the exit status
// Results go to stdout as "key value" pairs on one line.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "http_conn.h"

extern char** environ;

namespace {

using bench::HttpConn;
using bench::NowNs;

double percentileMs(std::vector<std::int64_t>& v, double q) {
  if (v.empty()) return 0;
  std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()));
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[k] / 1e6;
}

// A registration body; padded through its user_id to `size` bytes when it is larger.
std::string postBody(std::size_t size) {
  const std::string head =
      R"({"repo_url":"https://example.invalid/bench/app.git","user_id":"bench)";
  const std::string tail = R"(","type":"nodejs"})";
  std::string body = head;
  if (size > head.size() + tail.size()) body.append(size - head.size() - tail.size(), 'b');
  return body + tail;
}

int runPost(int port, int clients, double seconds, std::size_t body_bytes) {
  const std::string body = postBody(body_bytes);
  const std::string request = bench::PostRequest("/api/repos", body, port);
  std::atomic<long> created{0}, other{0}, failed{0};
  std::vector<std::vector<std::int64_t>> lat(clients);
  const std::int64_t start = NowNs(), end = start + static_cast<std::int64_t>(seconds * 1e9);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      HttpConn conn(port);
      for (std::int64_t t = NowNs(); t < end; t = NowNs()) {
        const int status = conn.RoundTrip(request);
        lat[i].push_back(NowNs() - t);
        if (status == 201)
          ++created;
        else if (status == 0)
          ++failed;
        else
          ++other;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = (NowNs() - start) / 1e9;
  std::vector<std::int64_t> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::printf("created %ld non201 %ld failed %ld rate %.1f reply_p50_ms %.3f reply_p99_ms %.3f\n",
              created.load(), other.load(), failed.load(), created / elapsed,
              percentileMs(all, 0.5), percentileMs(all, 0.99));
  return 0;
}

int runProbe(int port, const std::string& path, double rate, double seconds) {
  const std::string request = bench::GetRequest(path, port);
  HttpConn conn(port);
  std::vector<std::int64_t> lat;
  long bad = 0;
  const std::int64_t start = NowNs();
  const long count = static_cast<long>(rate * seconds);
  for (long i = 0; i < count; ++i) {
    const std::int64_t due = start + static_cast<std::int64_t>(i * 1e9 / rate);
    while (NowNs() < due) std::this_thread::sleep_for(std::chrono::microseconds(50));
    const std::int64_t t = NowNs();
    if (conn.RoundTrip(request) != 200) ++bad;
    lat.push_back(NowNs() - t);
  }
  std::printf("requests %zu bad %ld p50_ms %.3f p99_ms %.3f max_ms %.3f\n", lat.size(), bad,
              percentileMs(lat, 0.5), percentileMs(lat, 0.99), percentileMs(lat, 1.0));
  return bad ? 1 : 0;
}

int runStart(int port, const char* binary) {
  const std::string request = bench::GetRequest("/health", port);
  char* argv[] = {const_cast<char*>(binary), nullptr};
  pid_t pid;
  const std::int64_t t0 = NowNs();
  if (posix_spawn(&pid, binary, nullptr, nullptr, argv, environ) != 0) {
    std::perror("posix_spawn");
    return 1;
  }
  double ready_ms = -1;
  while (NowNs() - t0 < 10'000'000'000) {
    HttpConn conn(port);
    if (conn.Connect() && conn.RoundTrip(request) == 200) {
      ready_ms = (NowNs() - t0) / 1e6;
      break;
    }
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      std::printf("ready_ms -1 exited_early %d\n", status);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::printf("ready_ms %.3f exit %d\n", ready_ms,
              WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return ready_ms < 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "post" && (argc == 5 || argc == 6)) {
    return runPost(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]),
                   argc == 6 ? std::strtoul(argv[5], nullptr, 10) : 0);
  }
  if (mode == "probe" && argc == 6) {
    return runProbe(std::atoi(argv[2]), argv[3], std::atof(argv[4]), std::atof(argv[5]));
  }
  if (mode == "start" && argc == 4) return runStart(std::atoi(argv[2]), argv[3]);
  std::fprintf(
      stderr,
      "usage: httpload post PORT CLIENTS SECONDS [BODY_BYTES] | probe PORT PATH RATE SECONDS |"
      " start PORT BINARY\n");
  return 2;
}
