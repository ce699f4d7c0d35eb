// cmd_output: command output turned into events through the service's command runner.
//
//   cmd_output LINES_PATH COUNT LEN
//
// RunCmd starts "LINES_PATH gen COUNT LEN" (COUNT lines of LEN bytes on stdout) and puts one
// "log" event per line into the worker sink as the service makes it (a subscription of the
// sink's capacity, with the lanes of its reader), which one thread drains as the service's
// sink drainer does (LaneHub::Take, batches of up to 256), checking each message. Time runs
// from the call to the last event drained.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "internal/events/bus.h"
#include "internal/events/lanes.h"
#include "internal/executor/exec.h"

int main(int argc, char** argv) {
  using namespace korvane;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s LINES_PATH COUNT LEN\n", argv[0]);
    return 2;
  }
  const long count = std::atol(argv[2]);
  const std::size_t len = std::strtoul(argv[3], nullptr, 10);
  auto lanes = std::make_shared<events::LaneHub>();
  events::Subscription sink(events::kSubscriptionCapacity, lanes->Waker());
  lanes->Attach(sink);
  long got = 0, bad = 0;
  std::jthread drain([&] {
    std::vector<events::EventPtr> batch;
    while (lanes->Take(sink, batch, 256) > 0) {
      for (const events::EventPtr& e : batch) {
        ++got;
        auto it = e->data.find("message");
        const auto* text = it == e->data.end() ? nullptr : std::get_if<std::string>(&it->second);
        if (text == nullptr || text->size() != len - 1) ++bad;
      }
      batch.clear();
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  std::stop_source stop;
  model::Status s = executor::RunCmd(stop.get_token(), sink, 1, argv[1], {"gen", argv[2], argv[3]});
  sink.Close();
  drain.join();
  const double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("lines %ld bad %ld seconds %.3f rate %.0f%s%s\n", got, bad, el, got / el,
              s ? "" : " error ", s ? "" : s.error().message.c_str());
  return (!s || got != count || bad) ? 1 : 0;
}
