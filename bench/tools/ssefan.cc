// ssefan: event-stream fan-out client (Boost.Asio), loopback only.
//
//   ssefan -p PORT [-n STREAMS] [-m POSTS] [-r POSTS_PER_S] [-t THREADS] [-c CONNECTING]
//          [-w WAIT_S] [-P SERVER_PID] [-H HOLD_FILE]
//
// Opens STREAMS streams GET /events (at most CONNECTING being set up at once), waits for the
// first frame on each, reads the server's VmRSS (-P) before and after, then sends POSTS
// POST /api/repos at POSTS_PER_S on one keep-alive connection. Per POST: the time from
// sending it until the last stream has the "repo_created" frame carrying the reply's id.
// With -H, once the results are printed it creates HOLD_FILE and keeps every stream open
// until the server closes them (or 30 s pass), reporting how many the server ended.
// Output: "key value" pairs; exit status 1 when a stream failed or a frame was lost.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http_conn.h"
#include "stream_body.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using bench::NowNs;
using boost::system::error_code;

namespace {

long g_streams = 1000;
tcp::endpoint g_ep;
std::string g_request;
std::atomic<long> g_ready{0}, g_failed{0}, g_ended{0}, g_frames{0};

using bench::BodyDecoder;

long jsonId(std::string_view s) {
  const std::size_t p = s.find("\"id\":");
  return p == std::string_view::npos ? -1 : std::atol(std::string(s.substr(p + 5, 24)).c_str());
}

struct Stream {
  explicit Stream(asio::io_context& io) : sock(io) {}
  tcp::socket sock;
  BodyDecoder dec;
  std::string body;
  bool ready = false;
  char buf[2048];
};

struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::unique_ptr<Stream>> streams;
  long to_open = 0;
  std::vector<std::pair<long, std::int64_t>> deliveries;  // (repo id, arrival)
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
  void read(Stream* s) {
    s->sock.async_read_some(asio::buffer(s->buf), [this, s](error_code ec, std::size_t n) {
      if (ec) return end(s, "read: " + ec.message());
      const std::int64_t t = NowNs();
      std::string decoded;
      if (!s->dec.Feed(s->buf, n, decoded)) return end(s, "malformed reply");
      if (s->dec.headers_done && s->dec.status != 200) {
        return end(s, "status " + std::to_string(s->dec.status));
      }
      for (char c : decoded) {
        if (c != '\r') s->body += c;
      }
      std::size_t start = 0, stop;
      while ((stop = s->body.find("\n\n", start)) != std::string::npos) {
        std::string_view frame(s->body.data() + start, stop - start);
        if (frame.find("event: repo_created\n") != std::string_view::npos) {
          deliveries.emplace_back(jsonId(frame), t);
          ++g_frames;
        }
        if (!s->ready) {
          s->ready = true;
          ++g_ready;
          OpenNext();
        }
        start = stop + 2;
      }
      s->body.erase(0, start);
      read(s);
    });
  }

  void end(Stream* s, const std::string& why) {
    error_code ignored;
    s->sock.close(ignored);
    if (s->ready) {
      ++g_ended;
      return;
    }
    if (first_error.empty()) first_error = why;
    ++g_failed;
    OpenNext();
  }
};

long rssKib(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double pct(std::vector<std::int64_t> v, double q) {
  if (v.empty()) return 0;
  const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()));
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[k] / 1e6;
}

void raiseNofile(rlim_t want) {
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur >= want) return;
  rl.rlim_cur = std::min(want, rl.rlim_max);
  setrlimit(RLIMIT_NOFILE, &rl);
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int main(int argc, char** argv) {
  int port = 0, threads = 2;
  long posts = 50, connecting = 256, pid = 0;
  double rate = 10, wait_s = 10;
  std::string hold_file;
  for (int o; (o = getopt(argc, argv, "p:n:m:r:t:c:w:P:H:")) != -1;) {
    switch (o) {
      case 'p':
        port = std::atoi(optarg);
        break;
      case 'n':
        g_streams = std::max(1L, std::atol(optarg));
        break;
      case 'm':
        posts = std::atol(optarg);
        break;
      case 'r':
        rate = std::atof(optarg);
        break;
      case 't':
        threads = std::max(1, std::atoi(optarg));
        break;
      case 'c':
        connecting = std::max(1L, std::atol(optarg));
        break;
      case 'w':
        wait_s = std::atof(optarg);
        break;
      case 'P':
        pid = std::atol(optarg);
        break;
      case 'H':
        hold_file = optarg;
        break;
      default:
        std::fprintf(stderr, "usage: see the header of ssefan.cc\n");
        return 2;
    }
  }
  raiseNofile(static_cast<rlim_t>(g_streams) + 64);
  g_ep = tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  g_request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nAccept: text/event-stream\r\n\r\n";
  const long rss0 = pid ? rssKib(pid) : -1;

  std::vector<std::unique_ptr<Loop>> loops;
  const std::int64_t t0 = NowNs();
  for (int i = 0; i < threads; ++i) {
    Loop& l = *loops.emplace_back(std::make_unique<Loop>());
    l.to_open = g_streams / threads + (i < g_streams % threads);
    l.streams.reserve(l.to_open);
    const long first = std::max(1L, connecting / threads);
    asio::post(l.io, [&l, first] {
      for (long k = 0; k < first; ++k) l.OpenNext();
    });
    l.thread = std::thread([&l] { l.io.run(); });
  }
  while (g_ready + g_failed < g_streams && NowNs() - t0 < 120'000'000'000) sleepMs(1);
  const double connect_s = (NowNs() - t0) / 1e9;
  sleepMs(300);  // let the server finish setting up the last streams before reading its RSS
  const long rss1 = pid ? rssKib(pid) : -1;
  const long ready = g_ready;

  // POSTs, paced, on one keep-alive connection.
  bench::HttpConn poster(port);
  const std::string body =
      R"({"repo_url":"https://example.invalid/bench/fan.git","user_id":"bench","type":"nodejs"})";
  const std::string request = bench::PostRequest("/api/repos", body, port);
  std::unordered_map<long, std::int64_t> sent_at;  // repo id -> POST sent
  long ok = 0;
  const std::int64_t p0 = NowNs();
  for (long i = 0; i < posts && ready > 0; ++i) {
    const std::int64_t due = p0 + static_cast<std::int64_t>(i * 1e9 / rate);
    while (NowNs() < due) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const std::int64_t t = NowNs();
    std::string reply;
    if (poster.RoundTrip(request, &reply) == 201 && jsonId(reply) >= 0) {
      sent_at[jsonId(reply)] = t;
      ++ok;
    }
  }
  const std::int64_t wait_end = NowNs() + static_cast<std::int64_t>(wait_s * 1e9);
  while (g_frames < ok * ready && NowNs() < wait_end) sleepMs(1);
  sleepMs(50);
  const long rss2 = pid ? rssKib(pid) : -1;

  // Results: each loop's deliveries are read after a post to its own thread, so that no
  // vector is read while its thread still appends.
  std::unordered_map<long, std::pair<long, std::int64_t>> per_post;  // id -> (count, last)
  for (auto& l : loops) {
    std::atomic<bool> copied{false};
    std::vector<std::pair<long, std::int64_t>> copy;
    asio::post(l->io, [&] {
      copy = l->deliveries;
      copied = true;
    });
    while (!copied) sleepMs(1);
    for (auto [id, t] : copy) {
      auto& [count, last] = per_post[id];
      ++count;
      last = std::max(last, t);
    }
  }
  std::vector<std::int64_t> fanout;
  long lost = 0, dup = 0;
  for (auto& [id, sent] : sent_at) {
    auto it = per_post.find(id);
    const long count = it == per_post.end() ? 0 : it->second.first;
    if (count >= ready) fanout.push_back(it->second.second - sent);
    if (count < ready) lost += ready - count;
    if (count > ready) dup += count - ready;
  }
  std::string first_error;
  for (auto& l : loops) {
    if (first_error.empty()) first_error = l->first_error;  // set during connect only
  }
  std::printf("streams %ld ready %ld failed %ld connect_s %.3f\n", g_streams, ready,
              g_failed.load(), connect_s);
  std::printf(
      "rss_before_kib %ld rss_connected_kib %ld rss_after_posts_kib %ld per_stream_kib %.3f\n",
      rss0, rss1, rss2, ready ? static_cast<double>(rss1 - rss0) / ready : 0.0);
  std::printf(
      "posts %ld ok %ld complete %zu fanout_p50_ms %.3f fanout_p99_ms %.3f fanout_max_ms %.3f"
      " lost %ld dup %ld dropped %ld\n",
      posts, ok, fanout.size(), pct(fanout, 0.5), pct(fanout, 0.99), pct(fanout, 1.0), lost, dup,
      g_ended.load());
  if (!first_error.empty()) std::printf("first_error %s\n", first_error.c_str());
  std::fflush(stdout);
  const bool bad = g_failed > 0 || lost > 0 || ok < posts || g_ended > 0;

  if (!hold_file.empty()) {
    const long ended_before = g_ended;
    std::ofstream(hold_file) << "holding\n";
    const std::int64_t h0 = NowNs();
    while (g_ended < ready && NowNs() - h0 < 30'000'000'000) sleepMs(1);
    std::printf("held_streams_ended_by_server %ld of %ld in_ms %.1f\n", g_ended - ended_before,
                ready, (NowNs() - h0) / 1e6);
  }
  std::fflush(stdout);
  std::_Exit(bad ? 1 : 0);  // skips tearing down 10,000 sockets one by one
}
