#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::logging {

// Writes one line on standard error: "YYYY/MM/DD HH:MM:SS " in local time, the message, and a
// line feed unless the message already ends with one. One write per line, so lines from
// concurrent threads never mix. Thread-safe; usable before and without any set-up.
void Line(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Line(fmt::format(format, std::forward<Args>(args)...));
}

// While alive, every formatted line (date included) is also handed to `sink`, under the
// logger's lock. For tests that check log lines.
class Capture {
 public:
  explicit Capture(std::function<void(std::string_view)> sink);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
};

}  // namespace korvane::logging
