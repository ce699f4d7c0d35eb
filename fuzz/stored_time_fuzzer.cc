// Parses arbitrary text as a stored time. Whatever it yields must survive being written in
// the stored form (and in the JSON form) and read back: same instant, same offset.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/model/time.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text, const std::string& written) {
  std::fprintf(stderr, "stored time invariant broken: %s\ntext=[%.*s]\nwritten=[%s]\n", what,
               static_cast<int>(text.size()), text.data(), written.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const korvane::model::Time t = korvane::model::ParseStoredTime(text);
  if (t.nanos < 0 || t.nanos > 999'999'999) fail("nanoseconds out of range", text, "");
  if (t.offset_seconds % 60 != 0 || t.offset_seconds <= -86400 || t.offset_seconds >= 86400) {
    fail("offset out of range", text, "");
  }

  const std::string stored = korvane::model::FormatStored(t);
  if (korvane::model::ParseStoredTime(stored) != t)
    fail("stored form does not read back", text, stored);
  if (stored == text && korvane::model::ParseStoredTime(text) != t)
    fail("unstable parse", text, stored);

  const std::string rfc = korvane::model::FormatRFC3339(t);
  if (korvane::model::ParseStoredTime(rfc) != t)
    fail("RFC 3339 form does not read back", text, rfc);
  return 0;
}
