#include "internal/logging/log.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

namespace korvane::logging {
namespace {

// Writes each formatted line to fd 2 in one write (retried only for short writes).
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void SetCapture(std::function<void(std::string_view)> capture) {
    std::lock_guard lock(mutex_);
    capture_ = std::move(capture);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string_view line(buf.data(), buf.size());
    if (capture_) capture_(line);
    while (!line.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void flush_() override {}

 private:
  std::function<void(std::string_view)> capture_;  // guarded by mutex_
};

struct Logger {
  std::shared_ptr<StderrSink> sink = std::make_shared<StderrSink>();
  spdlog::logger logger{"korvane", sink};
  Logger() {
    // No end of line from the formatter: Line adds it only when the message lacks one.
    logger.set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local, ""));
    logger.set_level(spdlog::level::trace);
  }
};

Logger& instance() {
  static Logger logger;
  return logger;
}

}  // namespace

void Line(std::string_view message) {
  if (!message.empty() && message.back() == '\n') {
    instance().logger.info("{}", message);
  } else {
    instance().logger.info("{}\n", message);
  }
}

Capture::Capture(std::function<void(std::string_view)> sink) {
  instance().sink->SetCapture(std::move(sink));
}

Capture::~Capture() { instance().sink->SetCapture(nullptr); }

}  // namespace korvane::logging
