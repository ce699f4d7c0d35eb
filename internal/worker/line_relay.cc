#include "internal/worker/line_relay.h"

#include <optional>
#include <utility>

#include "internal/executor/exec.h"
#include "internal/worker/job_log.h"

namespace korvane::worker {

LineRelay::LineRelay(events::Subscription& sink)
    : sink_(sink), thread_([this] {
        while (std::optional<events::EventPtr> event = local_.Pop()) {
          AppendLogLine(text_, **event);
          (void)sink_.Push(std::move(*event), {}, executor::kSinkWait);
        }
      }) {}

std::string LineRelay::Finish() {
  local_.Close();
  if (thread_.joinable()) thread_.join();
  return text_;
}

}  // namespace korvane::worker
