#include "internal/model/time.h"

#include <gtest/gtest.h>

#include "tests/support/testsupport.h"

namespace korvane::model {
namespace {

TEST(TimeFormatTest, RFC3339AndStoredForms) {
  // 2024-03-05 13:07:09 UTC
  constexpr std::int64_t kBase = 1709644029;
  struct Case {
    Time t;
    std::string rfc3339;
    std::string stored;
  };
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
  }
}

TEST(TimeTest, CivilRoundTripAndZero) {
  EXPECT_TRUE(Time{}.IsZero());
  EXPECT_EQ(CivilToUnix({.year = 1, .month = 1, .day = 1}), Time::kZeroUnixSeconds);
  for (std::int64_t s : {Time::kZeroUnixSeconds, std::int64_t{-1}, std::int64_t{0},
                         std::int64_t{1709644029}, std::int64_t{253402300799}}) {
    EXPECT_EQ(CivilToUnix(ToCivil(Time{s, 0, 0})), s) << s;
  }
}

TEST(TimeTest, NowCarriesLocalOffset) {
  {
    testsupport::ScopedTZ tz("Asia/Kolkata");
    const Time t = Time::Now();
    EXPECT_EQ(t.offset_seconds, 5 * 3600 + 1800);
    EXPECT_FALSE(t.IsZero());
  }
  testsupport::ScopedTZ tz("UTC");
  EXPECT_EQ(Time::Now().offset_seconds, 0);
}

}  // namespace
}  // namespace korvane::model
