/*
 * Checks the exact refusal texts and the edges of each limit in the naming, value and total rules.
 * A table runs each pair through the name rule and then the value rule, and a second test covers
 * the totals.
 */
#include "internal/appenv/rules.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::appenv {
namespace {

TEST(RulesTest, NamesAndValues) {
  struct Case {
    std::string name;
    std::string value;
    std::string want;  // empty: accepted
  };
  // One byte over the limit of 256. Its message must show 32 of the letters and then "...".
  const std::string long_name(257, 'A');
  // Limits are tried on both sides: names of 256 and 257 bytes, values of 65536 and 65537. The NUL
  // case gives its length, 3, because a plain literal would end at the NUL.
  const Case cases[] = {
      {"DATABASE_URL", "postgres://x", ""},
      {"_x9", "", ""},
      {std::string(256, 'A'), "v", ""},
      {"A", std::string(64 * 1024, 'v'), ""},
      {"A", "\xc3\xbc \xe2\x80\xa8", ""},
      {"", "v", "variable name is empty"},
      {"9LIVES", "v",
       "variable \"9LIVES\": a name is letters, digits and \"_\", and does not begin with a digit"},
      {"A-B", "v",
       "variable \"A-B\": a name is letters, digits and \"_\", and does not begin with a digit"},
      {"A\nB", "v",
       "variable \"A\\nB\": a name is letters, digits and \"_\", and does not begin with a digit"},
      {long_name, "v",
       "variable \"" + std::string(32, 'A') + "\"...: a name has at most 256 bytes"},
      {"PORT", "1", "variable \"PORT\": the name is set by korvane itself"},
      {"KORVANE_X", "1", "variable \"KORVANE_X\": the name is set by korvane itself"},
      {"A", std::string(64 * 1024 + 1, 'v'), "variable \"A\": a value has at most 65536 bytes"},
      {"A", std::string("a\0b", 3), "variable \"A\": the value holds a NUL byte"},
      {"A", "\xff", "variable \"A\": the value is not UTF-8"},
      {"A", "\xed\xa0\x80", "variable \"A\": the value is not UTF-8"},  // a surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    std::optional<std::string> refused = NameRefusal(c.name);
    // The value is judged only when the name passed, so a row with a bad name expects the name's
    // message.
    if (!refused) refused = ValueRefusal(c.name, c.value);
    EXPECT_EQ(refused.value_or(""), c.want);
    // The "A\nB" row matters here: quoting must turn its line feed into a backslash and an "n".
    if (refused) EXPECT_EQ(refused->find('\n'), std::string::npos);  // one line
  }
  // PORT is refused, not its look-alikes.
  EXPECT_FALSE(NameRefusal("PORTS"));
  EXPECT_FALSE(NameRefusal("korvane_x"));
}

TEST(RulesTest, Totals) {
  // Exactly at both limits, 500 variables and 1048576 bytes, is still accepted.
  EXPECT_FALSE(TotalRefusal("A", 500, 1 << 20));
  EXPECT_EQ(TotalRefusal("A", 501, 10).value_or(""),
            "variable \"A\": an app has at most 500 variables");
  EXPECT_EQ(TotalRefusal("B", 2, (1 << 20) + 1).value_or(""),
            "variable \"B\": an app's variables take at most 1 MiB");
}

}  // namespace
}  // namespace korvane::appenv
