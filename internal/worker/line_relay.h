#pragma once

#include <string>
#include <thread>

#include "internal/events/bus.h"

namespace korvane::worker {

// Takes the output events of an action's kubectl calls, keeps their lines for the action's
// deployments row and passes each on to the worker event sink, on a thread of its own so
// that a call with much output never waits for the sink's reader.
class LineRelay {
 public:
  explicit LineRelay(events::Subscription& sink);
  ~LineRelay() { (void)Finish(); }
  LineRelay(const LineRelay&) = delete;
  LineRelay& operator=(const LineRelay&) = delete;

  // Where the calls put their lines.
  [[nodiscard]] events::Subscription& sink() { return local_; }
  // Waits for every line taken so far; the text of all of them.
  std::string Finish();

 private:
  events::Subscription& sink_;
  events::Subscription local_{events::kSubscriptionCapacity};
  std::string text_;  // written by thread_ until it is joined
  std::thread thread_;
};

}  // namespace korvane::worker
