// The cost of the request metric on the hot path: nanoseconds per OnRequest (one counter
// cell, one histogram observation and a clock read) on 1 thread and on N threads hitting the
// same route at once; run by hand:  metrics_hot [threads] [calls per thread]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/metrics/hooks.h"

namespace {

double nsPerCall(int threads, long calls) {
  std::vector<std::thread> pool;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([calls] {
      for (long i = 0; i < calls; ++i) {
        korvane::metrics::OnRequest(0, "GET", 200, korvane::metrics::Now());
      }
    });
  }
  for (std::thread& t : pool) t.join();
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return ns / static_cast<double>(calls);  // wall time per call of one thread
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const long calls = argc > 2 ? std::atol(argv[2]) : 5000000;
  std::printf("threads 1 ns_per_request %.1f\n", nsPerCall(1, calls));
  std::printf("threads %d ns_per_request %.1f\n", threads, nsPerCall(threads, calls));
  const std::string_view routes[] = {"/health", "other"};
  const auto start = std::chrono::steady_clock::now();
  std::size_t bytes = 0;
  for (int i = 0; i < 100; ++i) bytes = korvane::metrics::Scrape(routes).size();
  const double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  std::printf("scrape_us %.0f scrape_bytes %zu\n", us / 100, bytes);
  return 0;
}
