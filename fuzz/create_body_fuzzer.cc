// Decodes arbitrary bytes as a creation body: it either fails with a message (the endpoint
// then answers "Invalid JSON") or yields three texts that are valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz/utf8_oracle.h"
#include "internal/api/repos.h"

namespace {

using korvane::fuzz::validUtf8;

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
