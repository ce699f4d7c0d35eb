// Encodes arbitrary bytes as a JSON string. A strict JSON parser must read the output back
// as the input with every byte that is not part of valid UTF-8 replaced by U+FFFD, and the
// output must be HTML-safe.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/utf8_oracle.h"
#include "internal/model/json.h"

namespace {

using korvane::fuzz::replaceInvalid;

[[noreturn]] void fail(const char* what, const std::string& encoded) {
  std::fprintf(stderr, "JSON string invariant broken: %s\nencoded=[%s]\n", what, encoded.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string encoded = "x";  // AppendString appends: keep what was there
  korvane::model::json::AppendString(encoded, input);
  if (encoded.empty() || encoded[0] != 'x') fail("existing text changed", encoded);
  encoded.erase(0, 1);
  if (korvane::model::json::Quote(input) != encoded)
    fail("Quote differs from AppendString", encoded);

  for (const char c : encoded) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || c == '<' || c == '>' || c == '&')
      fail("unescaped control or HTML byte", encoded);
  }
  if (encoded.find("\xE2\x80\xA8") != std::string::npos ||
      encoded.find("\xE2\x80\xA9") != std::string::npos) {
    fail("unescaped U+2028 or U+2029", encoded);
  }

  boost::json::error_code ec;
  const boost::json::value v = boost::json::parse(encoded, ec);
  if (ec) fail("output is not valid JSON", encoded);
  if (!v.is_string()) fail("output is not a JSON string", encoded);
  const boost::json::string& got = v.get_string();
  if (std::string_view(got.data(), got.size()) != replaceInvalid(input)) {
    fail("output reads back as other text", encoded);
  }
  return 0;
}
