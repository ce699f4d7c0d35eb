/*
 * Formats log lines and writes them to standard error through one process-wide spdlog logger with
 * a single sink. Line and ErrorLine differ in level alone; both pass through write, which settles
 * the closing line feed, and then the sink, which builds the text or JSON form. The sink's mutex
 * covers the format switch, the capture callback and the output, so a change of either setting
 * falls between two lines.
 */
#include "internal/logging/log.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

#include "internal/model/json.h"
#include "internal/model/time.h"

namespace korvane::logging {
namespace {

// Writes each formatted line to fd 2 in one write (retried only for short writes).
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void SetCapture(std::function<void(std::string_view)> capture) {
    std::lock_guard lock(mutex_);
    capture_ = std::move(capture);
  }
  void SetJson(bool json) {
    std::lock_guard lock(mutex_);
    json_ = json;
  }

 protected:
  // spdlog's base_sink calls this with mutex_ held. That is why json_ and capture_ are read here
  // without a lock, and why a capture callback must not log: it would wait for the mutex its own
  // thread holds.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    std::string json;
    std::string_view line;
    if (json_) {
      json = jsonLine(msg);
      line = json;
    } else {
      formatter_->format(msg, buf);
      line = std::string_view(buf.data(), buf.size());
    }
    if (capture_) capture_(line);
    while (!line.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      // A signal that interrupts the call before any byte is written loses nothing, so the same
      // bytes are tried again. With any other error the rest of the line is dropped, since there
      // is nowhere left to report it.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void flush_() override {}

 private:
  // {"time":...,"level":...,"msg":...} and a line feed; the payload's closing line feed (Line
  // always gives one) ends the line instead of going into "msg".
  static std::string jsonLine(const spdlog::details::log_msg& msg) {
    std::string_view text(msg.payload.data(), msg.payload.size());
    // Takes off one line feed at most: "a\n\n" leaves "a\n", whose line feed is then escaped
    // inside "msg".
    if (text.ends_with('\n')) text.remove_suffix(1);
    std::string out = R"({"time":)";
    model::json::AppendString(out, model::FormatRFC3339(model::Time::Now()));
    out += msg.level >= spdlog::level::err ? R"(,"level":"error","msg":)"
                                           : R"(,"level":"info","msg":)";
    model::json::AppendString(out, text);
    out += "}\n";
    return out;
  }

  std::function<void(std::string_view)> capture_;  // guarded by mutex_
  bool json_ = false;                              // guarded by mutex_
};

struct Logger {
  // Declared before the logger, which is built from it; members are initialised in this order.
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
  // Built at the first call, once even when threads race, so logging works from other static
  // initialisers too.
  static Logger logger;
  return logger;
}

}  // namespace

namespace {

void write(spdlog::level::level_enum level, std::string_view message) {
  if (!message.empty() && message.back() == '\n') {
    // The message is passed as an argument, not as the format, so braces in it are printed as they
    // are.
    instance().logger.log(level, "{}", message);
  } else {
    instance().logger.log(level, "{}\n", message);
  }
}

}  // namespace

void Line(std::string_view message) { write(spdlog::level::info, message); }

void ErrorLine(std::string_view message) { write(spdlog::level::err, message); }

Format FormatNamed(std::string_view name) { return name == "json" ? Format::kJson : Format::kText; }

void SetFormat(Format format) { instance().sink->SetJson(format == Format::kJson); }

Capture::Capture(std::function<void(std::string_view)> sink) {
  instance().sink->SetCapture(std::move(sink));
}

// Waits for a line in progress, so the callback is not running once this returns. There is one
// slot: a second Capture replaces the first, and the end of either empties it.
Capture::~Capture() { instance().sink->SetCapture(nullptr); }

}  // namespace korvane::logging
