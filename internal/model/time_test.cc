#include "internal/model/time.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/support/testsupport.h"

namespace korvane::model {
namespace {

// The last text is kept per thread: repeated, alternating and nearly equal times each get
// their own.
TEST(TimeFormatTest, RepeatedAndAlternatingCallsGiveEachTimeItsOwnText) {
  constexpr std::int64_t kBase = 1709644029;
  const Time a{kBase, 500'000'000, 3600};
  const Time b{kBase, 500'000'001, 3600};
  const Time c{kBase, 500'000'000, 0};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(FormatRFC3339(a), "2024-03-05T14:07:09.5+01:00");
    EXPECT_EQ(FormatRFC3339(a), "2024-03-05T14:07:09.5+01:00");
    EXPECT_EQ(FormatStored(a), "2024-03-05 14:07:09.5+01:00");
    EXPECT_EQ(FormatRFC3339(b), "2024-03-05T14:07:09.500000001+01:00");
    EXPECT_EQ(FormatRFC3339(c), "2024-03-05T13:07:09.5Z");
    EXPECT_EQ(FormatStored(c), "2024-03-05 13:07:09.5+00:00");
  }
}

TEST(TimeFormatTest, RFC3339AndStoredForms) {
  // 2024-03-05 13:07:09 UTC
  constexpr std::int64_t kBase = 1709644029;
  struct Case {
    Time t;
    std::string rfc3339;
    std::string stored;
  };
  // Trailing zeros of the fraction are dropped, and a zero fraction is left out with its point:
  // 120'000 ns is .000120000 and is written .00012, while 1 ns needs all nine digits. The offset
  // is added before the date is split, so 13:07:09 UTC with 3600 is written 14:07:09+01:00.
  const Case cases[] = {
      {{kBase, 0, 0}, "2024-03-05T13:07:09Z", "2024-03-05 13:07:09+00:00"},
      {{kBase, 500'000'000, 3600}, "2024-03-05T14:07:09.5+01:00", "2024-03-05 14:07:09.5+01:00"},
      {{kBase, 120'000, 0}, "2024-03-05T13:07:09.00012Z", "2024-03-05 13:07:09.00012+00:00"},
      {{kBase, 1, 0}, "2024-03-05T13:07:09.000000001Z", "2024-03-05 13:07:09.000000001+00:00"},
      {{kBase, 0, 5 * 3600 + 1800}, "2024-03-05T18:37:09+05:30", "2024-03-05 18:37:09+05:30"},
      {{kBase, 250'000'000, -3 * 3600},
       "2024-03-05T10:07:09.25-03:00",
       "2024-03-05 10:07:09.25-03:00"},
      {{kBase - 13 * 3600 - 8 * 60, 0, -3600},
       "2024-03-04T22:59:09-01:00",
       "2024-03-04 22:59:09-01:00"},  // the offset moves the civil date back
      {Time{}, "0001-01-01T00:00:00Z", "0001-01-01 00:00:00+00:00"},
      {{951782400, 0, 0}, "2000-02-29T00:00:00Z", "2000-02-29 00:00:00+00:00"},  // leap day
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rfc3339);
    EXPECT_EQ(FormatRFC3339(c.t), c.rfc3339);
    EXPECT_EQ(FormatStored(c.t), c.stored);
    // What is written reads back as the same instant in the same offset.
    EXPECT_EQ(ParseStoredTime(c.stored), c.t);
    EXPECT_EQ(ParseStoredTime(c.rfc3339), c.t);
  }
}

TEST(ParseStoredTimeTest, AcceptedForms) {
  constexpr std::int64_t kBase = 1709644029;  // 2024-03-05 13:07:09 UTC
  constexpr std::int64_t kDay = 1709596800;   // 2024-03-05 00:00:00 UTC
  struct Case {
    std::string text;
    Time want;
  };
  // Parts left out count as zero: "2024-03-05 13:07" is kBase - 9, because kBase ends in :09. Text
  // without an offset is read as UTC. With an offset the clock is local, so 13:07:09+01:00 is an
  // hour before kBase; a Z after it changes nothing.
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
  // The fields have fixed widths, the day must exist in its month (2023 has no 29 February), and
  // nothing but a single Z may follow. An offset needs the seconds before it: "13:07" alone is
  // read, "13:07+01:00" is not.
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
    // Checked apart from IsZero: no offset may stay behind from a part of the text that did parse,
    // as in "+01:00:00".
    EXPECT_EQ(ParseStoredTime(text).offset_seconds, 0);
  }
}

TEST(TimeFromStoredIntegerTest, SecondsOrMilliseconds) {
  struct Case {
    std::int64_t value;
    Time want;
  };
  // A magnitude above 1'000'000'000'000 is taken as milliseconds. Negative ones round down so that
  // the nanoseconds stay positive: -1000000000001 ms is -1000000001 s plus 999 ms.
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

TEST(TimeTest, CivilRoundTripAndZero) {
  EXPECT_TRUE(Time{}.IsZero());
  EXPECT_EQ(CivilToUnix({.year = 1, .month = 1, .day = 1}), Time::kZeroUnixSeconds);
  // Seconds before the epoch must round down to their day: -1 belongs to 1969-12-31, not to
  // 1970-01-01.
  for (std::int64_t s : {Time::kZeroUnixSeconds, std::int64_t{-1}, std::int64_t{0},
                         std::int64_t{1709644029}, std::int64_t{253402300799}}) {
    EXPECT_EQ(CivilToUnix(ToCivil(Time{s, 0, 0})), s) << s;
  }
}

TEST(TimeTest, NowCarriesLocalOffset) {
  {
    // This zone has no daylight saving time, so the expected 19800 seconds hold on whatever day
    // the test runs.
    testsupport::ScopedTZ tz("Asia/Kolkata");
    const Time t = Time::Now();
    EXPECT_EQ(t.offset_seconds, 5 * 3600 + 1800);
    EXPECT_FALSE(t.IsZero());
  }
  testsupport::ScopedTZ tz("UTC");
  EXPECT_EQ(Time::Now().offset_seconds, 0);
}

// The appended form is FormatRFC3339's text, for times across the years, with and without
// fractions and offsets (and the far years the fixed-width form leaves to it).
TEST(TimeFormatTest, AppendedRFC3339IsTheFormattedOne) {
  std::mt19937_64 rng(20270103);
  const std::int32_t offsets[] = {0, 3600, -3600, 19800, -34200, 30, -59, 50400, -43200};
  const std::int32_t nanos[] = {0, 1, 10, 250'000'000, 999'999'999, 123'456'789, 100};
  for (int i = 0; i < 20000; ++i) {
    Time t{.unix_seconds = static_cast<std::int64_t>(rng() % 400'000'000'000ULL) - 62'000'000'000,
           .nanos = i % 3 == 0 ? static_cast<std::int32_t>(rng() % 1'000'000'000)
                               : nanos[rng() % std::size(nanos)],
           .offset_seconds = offsets[rng() % std::size(offsets)]};
    std::string appended = "x";
    AppendRFC3339(appended, t);
    ASSERT_EQ(appended, "x" + FormatRFC3339(t)) << t.unix_seconds << " " << t.nanos;
  }
}

}  // namespace
}  // namespace korvane::model
