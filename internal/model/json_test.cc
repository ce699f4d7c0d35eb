#include "internal/model/json.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "internal/base/utf8.h"

namespace korvane::model::json {
namespace {

// The encoder as it was, byte by byte: the reference the faster one must match.
std::string quoteByteByByte(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto escape = [](std::string& out, unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
  };
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = base::DecodeUtf8(s.substr(i)).length;
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                  static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        escape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
        i += 3;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        escape(out, c);
        break;
      default:
        if (c < 0x20) {
          escape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

// Random texts over every byte, weighted towards the ones with a meaning (escapes, UTF-8
// leads and continuations), against the byte-by-byte encoder.
TEST(JsonQuoteTest, SameBytesAsTheByteByByteEncoder) {
  std::mt19937 rng(20270103);
  const std::string interesting = "\"\\<>&\n\t\x01\x7f\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\xff abc";
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int length = static_cast<int>(rng() % 40);
    for (int k = 0; k < length; ++k) {
      text +=
          rng() % 2 == 0 ? static_cast<char>(rng() % 256) : interesting[rng() % interesting.size()];
    }
    std::string fast = "prefix";
    AppendString(fast, text);
    ASSERT_EQ(fast, "prefix" + quoteByteByByte(text)) << ::testing::PrintToString(text);
  }
}

TEST(JsonQuoteTest, Escaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},                                // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong: each byte replaced
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                   // a real U+FFFD stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// Every byte alone and inside runs of plain text: the runs written at once end where an
// escaped or multi-byte character starts, and the byte comes out as it does alone.
TEST(JsonQuoteTest, EveryByteAloneAndAmongPlainText) {
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    const std::string alone = Quote(byte);
    const std::string inner = alone.substr(1, alone.size() - 2);
    EXPECT_EQ(Quote("ab" + byte + "cd"), "\"ab" + inner + "cd\"") << b;
    EXPECT_EQ(Quote(std::string(70, 'x') + byte + byte),
              "\"" + std::string(70, 'x') + inner + inner + "\"")
        << b;
    EXPECT_EQ(Quote(std::string(20, 'x') + byte + std::string(40, 'y')),
              "\"" + std::string(20, 'x') + inner + std::string(40, 'y') + "\"")
        << b;
  }
}

}  // namespace
}  // namespace korvane::model::json
