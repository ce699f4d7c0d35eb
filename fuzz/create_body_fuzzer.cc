// Decodes arbitrary bytes as a creation body: it either fails with a message (the endpoint
// then answers "Invalid JSON") or yields three texts that are valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/api/repos.h"

namespace {

// Plain UTF-8 check from the code point rules: shortest form, no surrogates, <= U+10FFFF.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    }
    if ((b & 0xE0) == 0xC0) {
      n = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4;
      cp = b & 0x07;
    } else
      return false;
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "creation body invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto request = korvane::api::decodeCreateRepoRequest(body);
  if (!request) {
    if (request.error().message.empty()) fail("failure without a message");
    return 0;
  }
  if (size == 0) fail("empty body decoded");
  if (!validUtf8(request->repo_url)) fail("repo_url is not valid UTF-8");
  if (!validUtf8(request->user_id)) fail("user_id is not valid UTF-8");
  if (!validUtf8(request->type)) fail("type is not valid UTF-8");
  return 0;
}
