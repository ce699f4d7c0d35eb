// Outgoing notifications end to end: `repos` repositories each with one subscription to a
// local receiver (this process, 200 to every request), `total` notified status writes spread
// over them from 8 threads (each repository's writes from one thread, in order), delivered
// by the service's own deliverer. Prints the deliveries per second (first write to last
// receipt) and the p50/p99 from the start of a status write to its receipt.
//
//   notify_rate <dir> <migrations dir> [total] [repos]
#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/hook_secrets.h"
#include "internal/db/store.h"
#include "internal/notify/dispatcher.h"

namespace net = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using korvane::db::Notice;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: notify_rate <dir> <migrations dir> [total] [repos]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int total = argc > 3 ? std::stoi(argv[3]) : 1000;
  const int repos = argc > 4 ? std::stoi(argv[4]) : 10;

  // The receiver: one thread per connection, the receipt times per repository in order.
  net::io_context io;
  net::ip::tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();
  std::mutex mu;
  std::condition_variable all_in;
  std::map<std::int64_t, std::vector<Clock::time_point>> received;
  int count = 0;
  std::thread accepting([&] {
    for (;;) {
      auto socket = std::make_shared<net::ip::tcp::socket>(io);
      boost::system::error_code ec;
      acceptor.accept(*socket, ec);
      if (ec) return;
      std::thread([&, socket] {
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> req;
        boost::system::error_code rec;
        http::read(*socket, buffer, req, rec);
        if (rec) return;
        const auto at = Clock::now();
        const std::string target(req.target());
        const std::int64_t repo = std::stoll(target.substr(target.rfind('/') + 1));
        {
          std::lock_guard lock(mu);
          received[repo].push_back(at);
          if (++count == total) all_in.notify_all();
        }
        http::response<http::string_body> res{http::status::no_content, 11};
        res.keep_alive(false);
        http::write(*socket, res, rec);
      }).detach();
    }
  });

  std::unique_ptr<korvane::db::Database> db = korvane::db::Open(dir + "/notify.db");
  if (auto s = korvane::db::Migrate(*db, argv[2]); !s) {
    std::fprintf(stderr, "%s\n", s.error().message.c_str());
    return 1;
  }
  std::vector<korvane::model::Repo> records;
  for (int i = 0; i < repos; ++i) {
    korvane::model::Repo r{.repo_url = "https://example.com/acme/app.git",
                           .status = "deployed",
                           .user_id = "bench",
                           .type = "go"};
    if (auto s = db->Repos().Create(r); !s) return 1;
    korvane::db::Subscription sub{
        .repo_id = r.id,
        .url = "http://127.0.0.1:" + std::to_string(port) + "/in/" + std::to_string(r.id),
        .events = {"*"},
        .format = "json",
        .secret = "bench-secret"};
    if (auto s = db->Notifications().Subscribe(sub); !s) return 1;
    records.push_back(r);
  }
  korvane::notify::Dispatcher dispatcher(db->Notifications(), {.instance = "bench"});
  if (auto s = dispatcher.Start(); !s) return 1;

  std::map<std::int64_t, std::vector<Clock::time_point>> written;
  std::mutex written_mu;
  const auto t0 = Clock::now();
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 8; ++t) {
      writers.emplace_back([&, t] {
        const Notice notice{.event = "repo_updated"};
        for (std::size_t i = static_cast<std::size_t>(t); i < records.size(); i += 8) {
          korvane::model::Repo r = records[i];
          const int per = total / repos;
          for (int k = 0; k < per; ++k) {
            const auto at = Clock::now();
            if (auto s = db->Repos().Update(r, &notice); !s) return;
            std::lock_guard lock(written_mu);
            written[r.id].push_back(at);
          }
        }
      });
    }
  }
  const int expected = total / repos * repos;
  std::unique_lock lock(mu);
  const bool done =
      all_in.wait_for(lock, std::chrono::seconds(120), [&] { return count >= expected; });
  const auto t1 = Clock::now();
  std::vector<double> latency;
  for (const auto& [repo, times] : written) {
    const auto& got = received[repo];
    for (std::size_t k = 0; k < times.size() && k < got.size(); ++k) {
      latency.push_back(std::chrono::duration<double, std::milli>(got[k] - times[k]).count());
    }
  }
  lock.unlock();
  std::sort(latency.begin(), latency.end());
  auto pct = [&](double p) {
    return latency.empty() ? 0.0 : latency[static_cast<std::size_t>(p * (latency.size() - 1))];
  };
  std::printf(
      "deliveries %d expected %d seconds %.3f deliveries_per_s %.1f p50_ms %.1f p99_ms %.1f%s\n",
      count, expected, std::chrono::duration<double>(t1 - t0).count(),
      count / std::chrono::duration<double>(t1 - t0).count(), pct(0.5), pct(0.99),
      done ? "" : " (timed out)");
  dispatcher.Stop();
  db->Close();
  acceptor.close();
  io.stop();
  accepting.detach();
  std::fflush(stdout);
  std::_Exit(done ? 0 : 1);
}
