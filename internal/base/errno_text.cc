/*
 * Looks up the system's text for an errno value and lower-cases an ASCII capital at its start, or
 * builds a numbered text when the lookup returns null.
 */
#include "internal/base/errno_text.h"

#include <fmt/format.h>

#include <cstring>

namespace korvane::base {

std::string ErrnoText(int errnum, UnknownErrno unknown) {
  const char* desc = ::strerrordesc_np(errnum);
  if (desc == nullptr) {
    return unknown == UnknownErrno::kErrnoN ? fmt::format("errno {}", errnum)
                                            : fmt::format("unknown error {}", errnum);
  }
  std::string text = desc;
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace korvane::base
