#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/events/bus.h"

// Helpers for tests that run child processes: scratch directories, stand-in executables
// first on PATH, and reading back the events put into a sink.
namespace korvane::executor::testutil {

// A fresh directory under the test temp dir, unique across parallel test processes.
[[nodiscard]] std::string MakeTempDir();
// Writes `text` to `path` with mode `mode`.
void WriteFile(const std::string& path, std::string_view text, unsigned mode = 0644);
[[nodiscard]] std::string ReadFile(const std::string& path);
[[nodiscard]] bool Exists(const std::string& path);

// Sets (or, with nullopt, unsets) an environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Puts `dir` first on PATH for its lifetime.
class PathPrefix {
 public:
  explicit PathPrefix(const std::string& dir);

 private:
  ScopedEnv env_;
};

struct LogLine {
  std::string message{};
  std::string tag_key{};  // the one key beside "message"
  std::string tag{};
  friend bool operator==(const LogLine&, const LogLine&) = default;
};
// Takes every queued event; each must be a "log" event with "message" and one tag key.
[[nodiscard]] std::vector<LogLine> DrainLogs(events::Subscription& sink);
// Only the messages of one tag value, in order.
[[nodiscard]] std::vector<std::string> Messages(const std::vector<LogLine>& lines,
                                                std::string_view tag);

}  // namespace korvane::executor::testutil
