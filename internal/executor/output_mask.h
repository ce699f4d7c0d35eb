#pragma once

// Texts that never appear in the output lines of the children a thread runs: while a
// ScopedOutputMask lives on a thread, every output line RunChild turns into an event on that
// thread shows "***" in place of each of its texts (a job's secret values).

#include <string>
#include <string_view>
#include <vector>

namespace korvane::executor {

class ScopedOutputMask {
 public:
  // `texts` empty ones dropped; the longest is replaced first, so that a text inside
  // another goes with it. Masks nest: the newest one counts until it ends.
  explicit ScopedOutputMask(std::vector<std::string> texts);
  ~ScopedOutputMask();
  ScopedOutputMask(const ScopedOutputMask&) = delete;
  ScopedOutputMask& operator=(const ScopedOutputMask&) = delete;

  [[nodiscard]] const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::vector<std::string> texts_;
  const ScopedOutputMask* previous_;
};

// `line` with every text of the calling thread's mask replaced by "***" (the result in
// `scratch`); `line` itself when there is no mask or nothing matched.
[[nodiscard]] std::string_view MaskOutput(std::string_view line, std::string& scratch);

}  // namespace korvane::executor
