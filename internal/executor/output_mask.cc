#include "internal/executor/output_mask.h"

#include <algorithm>

namespace korvane::executor {
namespace {

thread_local const ScopedOutputMask* current = nullptr;

constexpr std::string_view kMask = "***";

}  // namespace

ScopedOutputMask::ScopedOutputMask(std::vector<std::string> texts)
    : texts_(std::move(texts)), previous_(current) {
  std::erase_if(texts_, [](const std::string& t) { return t.empty(); });
  std::stable_sort(texts_.begin(), texts_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  current = this;
}

ScopedOutputMask::~ScopedOutputMask() { current = previous_; }

std::string_view MaskOutput(std::string_view line, std::string& scratch) {
  if (current == nullptr || current->texts().empty()) return line;
  bool changed = false;
  std::string out;
  for (const std::string& text : current->texts()) {
    const std::string_view from = changed ? std::string_view(out) : line;
    std::size_t at = from.find(text);
    if (at == std::string_view::npos) continue;
    std::string next;
    std::size_t done = 0;
    for (; at != std::string_view::npos; at = from.find(text, done)) {
      next.append(from.substr(done, at - done));
      next.append(kMask);
      done = at + text.size();
    }
    next.append(from.substr(done));
    out = std::move(next);
    changed = true;
  }
  if (!changed) return line;
  scratch = std::move(out);
  return scratch;
}

}  // namespace korvane::executor
