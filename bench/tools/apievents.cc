// apievents: the resumable event streams under a build's output (Boost.Asio), loopback only.
//
//   apievents gen LINES RATE OUT     the stand-in build: prints LINES lines
//                                    "build line <i> <CLOCK_REALTIME ns>" at RATE lines/s
//                                    (0: as fast as it can), then writes "lines N elapsed_s S
//                                    rate R" to OUT; the rate falls below RATE only when its
//                                    reader (the pipeline) does not keep up
//   apievents watch -p PORT [-n STREAMS] [-t THREADS] [-l LINES] [-w WAIT_S] [-R READY_FILE]
//                   [-x TARGET]
//                                    opens STREAMS streams GET TARGET (default
//                                    "/api/events?type=log"), creates READY_FILE once every
//                                    stream has its first frame, then counts the "build line"
//                                    frames of each stream until each has LINES of them or
//                                    WAIT_S pass without progress
// watch prints "key value" pairs: per stream the lines lost (gaps and a missing tail) and
// duplicated, streams the server ended, and the time from each line's creation (its stamp)
// until the last stream has it: p50/p99/max over the lines, as ssefan measures a POST's
// fan-out. Exit status 1 when a line was lost or a stream failed.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "stream_body.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

std::int64_t realNs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int gen(long lines, double rate, const char* out_path) {
  const std::int64_t t0 = realNs();
  for (long i = 0; i < lines; ++i) {
    if (rate > 0) {
      const std::int64_t due = t0 + static_cast<std::int64_t>(static_cast<double>(i) * 1e9 / rate);
      if (realNs() < due) {
        std::fflush(stdout);  // what is due goes out now; the rest waits for its time
        while (realNs() < due) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    std::printf("build line %ld %lld\n", i, static_cast<long long>(realNs()));
  }
  if (std::fclose(stdout) != 0) return 1;
  const double elapsed = static_cast<double>(realNs() - t0) / 1e9;
  std::FILE* out = std::fopen(out_path, "w");
  if (!out) return 1;
  std::fprintf(out, "lines %ld elapsed_s %.3f rate %.1f\n", lines, elapsed,
               elapsed > 0 ? static_cast<double>(lines) / elapsed : 0.0);
  return std::fclose(out) != 0;
}

long g_streams = 1000, g_lines = 100000;
tcp::endpoint g_ep;
std::string g_request;
std::atomic<long> g_ready{0}, g_failed{0}, g_ended{0}, g_done{0}, g_progress{0};

using bench::BodyDecoder;

struct Stream {
  explicit Stream(asio::io_context& io) : sock(io) {}
  tcp::socket sock;
  BodyDecoder dec;
  std::string body;
  bool ready = false, done = false;
  long next = 0, lost = 0, dup = 0;
  char buf[65536];
};

struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::unique_ptr<Stream>> streams;
  long to_open = 0;
  std::vector<std::int64_t> last_arrival;  // per line: the latest arrival among this loop's
  std::vector<std::int64_t> created;       // per line: its stamp
  std::vector<std::int32_t> count;         // per line: this loop's streams that have it
  std::string first_error;
  std::thread thread;

  void OpenNext() {
    if (static_cast<long>(streams.size()) >= to_open) return;
    Stream* s = streams.emplace_back(std::make_unique<Stream>(io)).get();
    s->sock.async_connect(g_ep, [this, s](error_code ec) {
      if (ec) return end(s, "connect: " + ec.message());
      asio::async_write(s->sock, asio::buffer(g_request), [this, s](error_code ec, std::size_t) {
        if (ec) return end(s, "write: " + ec.message());
        read(s);
      });
    });
  }

 private:
  void line(Stream* s, std::string_view frame, std::int64_t t) {
    const std::size_t at = frame.find("\"message\":\"build line ");
    if (at == std::string_view::npos) return;
    char* after = nullptr;
    const long i = std::strtol(frame.data() + at + 22, &after, 10);
    const long long stamp = std::strtoll(after, nullptr, 10);
    if (i < 0 || i >= g_lines) return;
    if (i < s->next) {
      ++s->dup;
      return;
    }
    s->lost += i - s->next;
    s->next = i + 1;
    last_arrival[i] = std::max(last_arrival[i], t);
    created[i] = stamp;
    ++count[i];
    ++g_progress;
    if (s->next == g_lines && !s->done) {
      s->done = true;
      ++g_done;
    }
  }

  void read(Stream* s) {
    s->sock.async_read_some(asio::buffer(s->buf), [this, s](error_code ec, std::size_t n) {
      if (ec) return end(s, "read: " + ec.message());
      const std::int64_t t = realNs();
      std::string decoded;
      if (!s->dec.Feed(s->buf, n, decoded)) return end(s, "malformed reply");
      if (s->dec.headers_done && s->dec.status != 200) {
        return end(s, "status " + std::to_string(s->dec.status));
      }
      s->body += decoded;
      std::size_t start = 0, stop;
      while ((stop = s->body.find("\n\n", start)) != std::string::npos) {
        line(s, std::string_view(s->body.data() + start, stop - start), t);
        if (!s->ready) {
          s->ready = true;
          ++g_ready;
          OpenNext();
        }
        start = stop + 2;
      }
      s->body.erase(0, start);
      if (s->dec.finished) return end(s, "ended by the server");
      read(s);
    });
  }

  void end(Stream* s, const std::string& why) {
    error_code ignored;
    s->sock.close(ignored);
    if (s->ready) {
      ++g_ended;
      if (!s->done) {
        s->done = true;
        ++g_done;
      }
      return;
    }
    if (first_error.empty()) first_error = why;
    ++g_failed;
    OpenNext();
  }
};

double pct(std::vector<std::int64_t> v, double q) {
  if (v.empty()) return 0;
  const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()));
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return static_cast<double>(v[k]) / 1e6;
}

int watch(int argc, char** argv) {
  int port = 0, threads = 2;
  double wait_s = 10;
  std::string ready_file, target = "/api/events?type=log";
  for (int o; (o = getopt(argc, argv, "p:n:t:l:w:R:x:")) != -1;) {
    switch (o) {
      case 'p':
        port = std::atoi(optarg);
        break;
      case 'n':
        g_streams = std::max(1L, std::atol(optarg));
        break;
      case 't':
        threads = std::max(1, std::atoi(optarg));
        break;
      case 'l':
        g_lines = std::max(1L, std::atol(optarg));
        break;
      case 'w':
        wait_s = std::atof(optarg);
        break;
      case 'R':
        ready_file = optarg;
        break;
      case 'x':
        target = optarg;
        break;
      default:
        std::fprintf(stderr, "usage: see the header of apievents.cc\n");
        return 2;
    }
  }
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, static_cast<rlim_t>(g_streams) + 64);
  setrlimit(RLIMIT_NOFILE, &rl);
  g_ep = tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  g_request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nAccept: text/event-stream\r\n\r\n";

  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < threads; ++i) {
    Loop& l = *loops.emplace_back(std::make_unique<Loop>());
    l.to_open = g_streams / threads + (i < g_streams % threads);
    l.streams.reserve(l.to_open);
    l.last_arrival.assign(g_lines, 0);
    l.created.assign(g_lines, 0);
    l.count.assign(g_lines, 0);
    asio::post(l.io, [&l] {
      for (long k = 0; k < 64; ++k) l.OpenNext();
    });
    l.thread = std::thread([&l] { l.io.run(); });
  }
  const auto t0 = std::chrono::steady_clock::now();
  while (g_ready + g_failed < g_streams && std::chrono::steady_clock::now() - t0 < 120s) {
    sleepMs(1);
  }
  const long ready = g_ready;
  if (!ready_file.empty()) std::ofstream(ready_file) << "ready\n";
  // Until every stream has every line, or nothing arrived for wait_s.
  long seen = -1;
  auto quiet_since = std::chrono::steady_clock::now();
  while (g_done < ready) {
    sleepMs(10);
    const long now_seen = g_progress;
    if (now_seen != seen) {
      seen = now_seen;
      quiet_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - quiet_since >
               std::chrono::duration<double>(wait_s)) {
      break;
    }
  }
  for (auto& l : loops) {
    l->guard.reset();
    l->io.stop();
    l->thread.join();
  }
  long lost = 0, dup = 0;
  std::string first_error;
  for (auto& l : loops) {
    for (auto& s : l->streams) {
      if (!s->ready) continue;
      lost += s->lost + (g_lines - s->next);
      dup += s->dup;
    }
    if (first_error.empty()) first_error = l->first_error;
  }
  std::vector<std::int64_t> fanout;  // per line complete on every stream: creation -> last
  fanout.reserve(g_lines);
  for (long i = 0; i < g_lines; ++i) {
    long count = 0;
    std::int64_t last = 0, created = 0;
    for (auto& l : loops) {
      count += l->count[i];
      last = std::max(last, l->last_arrival[i]);
      if (l->created[i]) created = l->created[i];
    }
    if (count >= ready && created) fanout.push_back(last - created);
  }
  std::printf(
      "streams %ld ready %ld failed %ld ended %ld lines %ld complete %zu lost %ld dup %ld"
      " p50_ms %.3f p99_ms %.3f max_ms %.3f\n",
      g_streams, ready, g_failed.load(), g_ended.load(), g_lines, fanout.size(), lost, dup,
      pct(fanout, 0.5), pct(fanout, 0.99), pct(fanout, 1.0));
  if (!first_error.empty()) std::printf("first_error %s\n", first_error.c_str());
  std::fflush(stdout);
  std::_Exit(lost > 0 || g_failed > 0 || ready < g_streams ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string_view(argv[1]) == "gen") {
    return gen(std::atol(argv[2]), std::atof(argv[3]), argv[4]);
  }
  if (argc >= 2 && std::string_view(argv[1]) == "watch") return watch(argc - 1, argv + 1);
  std::fprintf(stderr, "usage: see the header of apievents.cc\n");
  return 2;
}
