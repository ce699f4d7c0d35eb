#include "internal/db/os_error.h"

#include <cstring>

namespace korvane::db {

std::string OSErrorText(int errnum) {
  char buf[256];
  std::string text = ::strerror_r(errnum, buf, sizeof buf);  // GNU form: returns the text
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace korvane::db
