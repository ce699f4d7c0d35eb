#include "internal/db/time_parse.h"

#include <gtest/gtest.h>

namespace korvane::db {
namespace {

constexpr std::int64_t kBase = 1709644029;  // 2024-03-05 13:07:09 UTC
constexpr std::int64_t kDay = 1709596800;   // 2024-03-05 00:00:00 UTC

TEST(ParseStoredTimeTest, AcceptedForms) {
  struct Case {
    std::string text;
    model::Time want;
  };
  const Case cases[] = {
      {"2024-03-05 13:07:09+00:00", {kBase, 0, 0}},
      {"2024-03-05 14:07:09.25+01:00", {kBase, 250'000'000, 3600}},
      {"2024-03-05T18:37:09.000000001+05:30", {kBase, 1, 19800}},
      {"2024-03-05 10:07:09-03:00", {kBase, 0, -10800}},
      {"2024-03-05 13:07:09-00:00", {kBase, 0, 0}},  // a zero offset is UTC
      {"2024-03-05T13:07:09Z", {kBase, 0, 0}},
      {"2024-03-05 13:07:09", {kBase, 0, 0}},
      {"2024-03-05T13:07:09.5", {kBase, 500'000'000, 0}},
      {"2024-03-05 13:07:09.1234567891234", {kBase, 123'456'789, 0}},  // digits past 9 dropped
      {"2024-03-05 13:07", {kBase - 9, 0, 0}},
      {"2024-03-05T13:07Z", {kBase - 9, 0, 0}},
      {"2024-03-05", {kDay, 0, 0}},
      {"2024-03-05Z", {kDay, 0, 0}},
      {"2024-02-29", {kDay - 5 * 86400, 0, 0}},  // leap day
      {"2024-03-05 13:07:09+01:00Z", {kBase - 3600, 0, 3600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseStoredTime(c.text), c.want);
  }
}

TEST(ParseStoredTimeTest, UnreadableTextGivesZeroTime) {
  for (const char* text : {"",
                           "Z",
                           "ZZ",
                           "yesterday",
                           "2024-3-05",
                           "2024-03-05 ",
                           "2024-03-05X13:07",
                           "2024-03-05 13",
                           "2024-03-05 13:07+01:00",
                           "2024-03-05 13:07:09.",
                           "2024-03-05 13:07:09+0100",
                           "2024-03-05 13:07:09 +01:00",
                           "2024-13-01",
                           "2023-02-29",
                           "2024-04-31",
                           "2024-03-05 24:00:00",
                           "2024-03-05 13:60:00",
                           "2024-03-05 13:07:60",
                           "2024-03-05 13:07:09ZZ",
                           " 2024-03-05",
                           "2024-03-05 13:07:09+01:00:00",
                           "+024-03-05"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(ParseStoredTime(text).IsZero());
    EXPECT_EQ(ParseStoredTime(text).offset_seconds, 0);
  }
}

TEST(TimeFromStoredIntegerTest, SecondsOrMilliseconds) {
  struct Case {
    std::int64_t value;
    model::Time want;
  };
  const Case cases[] = {
      {1700000000, {1700000000, 0, 0}},
      {1700000000000, {1700000000, 0, 0}},
      {1700000000123, {1700000000, 123'000'000, 0}},
      {1000000000000, {1000000000000, 0, 0}},  // the bound itself is seconds
      {1000000000001, {1000000000, 1'000'000, 0}},
      {-1000000000001, {-1000000001, 999'000'000, 0}},
      {0, {0, 0, 0}},
      {-5, {-5, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(TimeFromStoredInteger(c.value), c.want);
  }
}

}  // namespace
}  // namespace korvane::db
