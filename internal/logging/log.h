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

// As Line, for a failure that ends the process. The text form is the same; a JSON line says
// "level":"error" instead of "info".
void ErrorLine(std::string_view message);

// How lines are written. kText: the date, the time and the message, as above. kJson: one
// JSON object per line, {"time":"<RFC 3339 local time>","level":"info","msg":"<message>"}, the
// message without its closing line feed and escaped as the service's JSON replies are, so
// that a line feed inside it never splits the line.
enum class Format { kText, kJson };
// "json" gives kJson; anything else (unset, empty, unknown) the text form.
[[nodiscard]] Format FormatNamed(std::string_view name);
// Applies to every line written afterwards; meant to be set once at start.
void SetFormat(Format format);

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
