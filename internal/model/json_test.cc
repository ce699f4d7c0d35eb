#include "internal/model/json.h"

#include <gtest/gtest.h>

namespace korvane::model::json {
namespace {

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
