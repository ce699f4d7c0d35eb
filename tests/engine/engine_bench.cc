// ONLY=engine bench/run: deployments of the generic kind against the real engine and
// registry (tests/support/docker_engine.h). Prints, one figure a line: the time from
// registration to "deployed" over ENGINE_RUNS registrations one after another (p50, p99),
// the mean of each step (from korvane_step_duration_seconds), and 8 registrations at once
// with MAX_WORKERS=8 against 8 one after another and against 8 at once on one worker (total
// times and their ratios). Each registration waits for the reconciler's next tick (1 s here).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/engine/scenario.h"

namespace {

using namespace korvane;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The sample's value in a /metrics text, -1 when absent.
double sample(const std::string& text, const std::string& series) {
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::atof(text.c_str() + at + series.size() + 2);
}

// Registers `n` generic repositories at once (or, `one_by_one`, each once the one before is
// deployed); seconds until all are deployed, -1 on failure.
double batch(testsupport::DockerEngine& engine, int workers, int n, bool one_by_one = false) {
  engine_test::Scenario s(engine);
  if (!s.Start({{"MAX_WORKERS", std::to_string(workers)}})) return -1;
  std::vector<std::string> urls;
  for (int i = 0; i < n; ++i) {
    urls.push_back(s.MakeRepo("batch" + std::to_string(i), engine_test::GenericFiles()));
  }
  const Clock::time_point start = Clock::now();
  std::vector<std::int64_t> ids;
  for (const std::string& url : urls) {
    ids.push_back(s.Register(url, "other"));
    if (one_by_one && !s.WaitStatus(ids.back(), "deployed", std::chrono::minutes(10))) return -1;
  }
  for (std::int64_t id : ids) {
    if (!s.WaitStatus(id, "deployed", std::chrono::minutes(10))) return -1;
  }
  return seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const char* runs_text = std::getenv("ENGINE_RUNS");
  const int runs = runs_text && std::atoi(runs_text) > 0 ? std::atoi(runs_text) : 20;
  auto started = testsupport::DockerEngine::Start();
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    return 1;
  }
  testsupport::DockerEngine& engine = **started;

  std::vector<double> latencies;
  std::string metrics;
  {
    engine_test::Scenario s(engine);
    if (!s.Start()) return 1;
    for (int i = 0; i < runs; ++i) {
      const std::string url = s.MakeRepo("bench" + std::to_string(i), engine_test::GenericFiles());
      const Clock::time_point start = Clock::now();
      const std::int64_t id = s.Register(url, "other");
      if (!s.WaitStatus(id, "deployed", std::chrono::minutes(5))) {
        std::fprintf(stderr, "registration %d did not deploy:\n%s\n", i,
                     s.DeploymentLog(id).c_str());
        return 1;
      }
      latencies.push_back(seconds(Clock::now() - start));
    }
    metrics = s.Metrics();
  }
  std::printf("engine_deployed_p50 %.3f s (registration to deployed, generic kind, %d runs)\n",
              percentile(latencies, 0.5), runs);
  std::printf("engine_deployed_p99 %.3f s\n", percentile(latencies, 0.99));
  for (const char* step : {"clone", "build", "push", "apply"}) {
    const std::string label = std::string("{step=\"") + step + "\"}";
    const double sum = sample(metrics, "korvane_step_duration_seconds_sum" + label);
    const double count = sample(metrics, "korvane_step_duration_seconds_count" + label);
    std::printf("engine_step_%s_mean %.3f s\n", step, count > 0 ? sum / count : -1);
  }
  const double parallel = batch(engine, 8, 8);
  const double queued = batch(engine, 1, 8);
  const double serial = batch(engine, 8, 8, true);
  std::printf("engine_8_at_once %.3f s (MAX_WORKERS=8)\n", parallel);
  std::printf("engine_8_one_after_another %.3f s (each registered once the last is deployed)\n",
              serial);
  std::printf("engine_8_on_one_worker %.3f s (8 at once, MAX_WORKERS=1)\n", queued);
  std::printf("engine_parallel_speedup %.2f x (one after another / at once; goal >= 4)\n",
              parallel > 0 && serial > 0 ? serial / parallel : -1);
  std::printf("engine_worker_speedup %.2f x (one worker / 8 workers, 8 at once)\n",
              parallel > 0 && queued > 0 ? queued / parallel : -1);
  return 0;
}
