#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "internal/base/deadline.h"
#include "internal/base/errno_text.h"
#include "internal/base/escape.h"
#include "internal/base/hex.h"
#include "internal/base/int64.h"
#include "internal/base/path.h"
#include "internal/base/utf8.h"

namespace korvane::base {
namespace {

TEST(LaterTest, SumOrNothingOutsideTheClocksRange) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  constexpr auto kMax = std::numeric_limits<SteadyClock::rep>::max();
  const SteadyClock::time_point zero{};
  const SteadyClock::time_point near_end{SteadyClock::duration(kMax - 10)};
  EXPECT_EQ(Later(zero, nanoseconds(5)), SteadyClock::time_point(nanoseconds(5)));
  EXPECT_EQ(Later(near_end, nanoseconds(10)), SteadyClock::time_point::max());
  EXPECT_EQ(Later(near_end, nanoseconds(11)), std::nullopt);
  EXPECT_EQ(Later(zero, nanoseconds(-3)), SteadyClock::time_point(nanoseconds(-3)));
  EXPECT_EQ(Later(zero, seconds(2)), SteadyClock::time_point(seconds(2)));
  EXPECT_EQ(Later(zero, seconds(kMax / 1'000'000'000)),
            SteadyClock::time_point(seconds(kMax / 1'000'000'000)));
  EXPECT_EQ(Later(zero, seconds(kMax / 1'000'000'000 + 1)), std::nullopt);  // ticks overflow
  EXPECT_EQ(Later(SteadyClock::now(), seconds(9'223'372'036)), std::nullopt);
}

TEST(ErrnoTextTest, LowerCaseDescriptionOrTheChosenUnknownForm) {
  struct Case {
    int errnum;
    UnknownErrno unknown;
    std::string want;
  };
  const Case cases[] = {
      {ENOENT, UnknownErrno::kErrnoN, "no such file or directory"},
      {EACCES, UnknownErrno::kUnknownError, "permission denied"},
      {EPIPE, UnknownErrno::kErrnoN, "broken pipe"},
      {0, UnknownErrno::kErrnoN, "success"},
      {9999, UnknownErrno::kErrnoN, "errno 9999"},
      {9999, UnknownErrno::kUnknownError, "unknown error 9999"},
      {-1, UnknownErrno::kUnknownError, "unknown error -1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrnoText(c.errnum, c.unknown), c.want) << c.errnum;
  }
}

TEST(ParseInt64Test, SignDigitsAndRange) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string_view text;
    std::expected<std::int64_t, ParseIntError> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::unexpected(ParseIntError::kRange)},
      {"-9223372036854775809", std::unexpected(ParseIntError::kRange)},
      {"99999999999999999999999", std::unexpected(ParseIntError::kRange)},
      {"", std::unexpected(ParseIntError::kSyntax)},
      {"+", std::unexpected(ParseIntError::kSyntax)},
      {"-", std::unexpected(ParseIntError::kSyntax)},
      {" 1", std::unexpected(ParseIntError::kSyntax)},
      {"1 ", std::unexpected(ParseIntError::kSyntax)},
      {"0x10", std::unexpected(ParseIntError::kSyntax)},
      {"1e3", std::unexpected(ParseIntError::kSyntax)},
      {"--1", std::unexpected(ParseIntError::kSyntax)},
      {"5s", std::unexpected(ParseIntError::kSyntax)},
      // A bad character after an overflow is still a syntax error.
      {"99999999999999999999x", std::unexpected(ParseIntError::kSyntax)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseInt64(c.text), c.want) << c.text;
  }
}

TEST(CleanPathTest, LexicalRules) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"../a/../..", "../.."},
      {"/..", "/"},
      {"/../a/../../b", "/b"},
      {"/tmp/repo-1//Dockerfile", "/tmp/repo-1/Dockerfile"},
      {"/tmp/x/../repo-1/./Dockerfile", "/tmp/repo-1/Dockerfile"},
      {"rel/dir/Dockerfile", "rel/dir/Dockerfile"},
      {"/a/b/c/../../d/", "/a/d"},
      {"...", "..."},
      {"a/.b/..c", "a/.b/..c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  }
}

TEST(DecodeUtf8Test, ValidSequencesAndEveryKindOfInvalidOne) {
  struct Case {
    std::string_view in;
    std::size_t length;
    char32_t code_point;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"a", 1, U'a'},
      {std::string_view("\0x", 2), 1, 0},
      {"\x7f", 1, 0x7F},
      {"\xc2\x80", 2, 0x80},
      {"\xc3\xa9rest", 2, 0xE9},
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xe2\x80\xa8", 3, 0x2028},
      {"\xed\x9f\xbf", 3, 0xD7FF},
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\x80", 0, 0},              // continuation byte first
      {"\xc0\x80", 0, 0},          // overlong two-byte
      {"\xc1\xbf", 0, 0},          // overlong two-byte
      {"\xe0\x9f\xbf", 0, 0},      // overlong three-byte
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong four-byte
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},  // lead byte never used
      {"\xff", 0, 0},
      {"\xc3", 0, 0},              // cut short
      {"\xe2\x80", 0, 0},          // cut short
      {"\xe2\x28\xa1", 0, 0},      // bad continuation
      {"\xf0\x90\x80\x28", 0, 0},  // bad last continuation
  };
  for (const Case& c : cases) {
    const Utf8Char got = DecodeUtf8(c.in);
    EXPECT_EQ(got.length, c.length) << testing::PrintToString(c.in);
    if (c.length != 0) {
      EXPECT_EQ(got.code_point, c.code_point) << testing::PrintToString(c.in);
    }
  }
}

TEST(HexTest, EncodesLowerCaseDecodesEitherAndRefusesTheRest) {
  EXPECT_EQ(HexEncode(std::string_view("\x00\x7f\x80\xff", 4)), "007f80ff");
  EXPECT_EQ(HexEncode(std::string_view()), "");
  EXPECT_EQ(HexDecode("007f80FF"), std::string("\x00\x7f\x80\xff", 4));
  EXPECT_EQ(HexDecode(""), std::string());
  for (std::string_view bad : {"0", "0g", "zz", " 00", "0x00"}) {
    EXPECT_EQ(HexDecode(bad), std::nullopt) << bad;
  }
}

TEST(AppendAsciiEscapeTest, EscapesByNameSet) {
  struct Case {
    char c;
    std::string_view line_breaks;  // "" when nothing is appended
    std::string_view all;
  };
  const Case cases[] = {
      {'"', "\\\"", "\\\""},
      {'\\', "\\\\", "\\\\"},
      {'\n', "\\n", "\\n"},
      {'\r', "\\r", "\\r"},
      {'\t', "\\t", "\\t"},
      {'\a', "\\x07", "\\a"},
      {'\b', "\\x08", "\\b"},
      {'\f', "\\x0c", "\\f"},
      {'\v', "\\x0b", "\\v"},
      {'\0', "\\x00", "\\x00"},
      {'\x1b', "\\x1b", "\\x1b"},
      {'\x7f', "\\x7f", "\\x7f"},
      {'a', "", ""},
      {' ', "", ""},
      {'~', "", ""},
      {'\'', "", ""},
  };
  for (const Case& c : cases) {
    const auto byte = static_cast<unsigned char>(c.c);
    std::string out = "x";
    EXPECT_EQ(AppendAsciiEscape(out, byte, ControlNames::kLineBreaks), !c.line_breaks.empty());
    EXPECT_EQ(out, "x" + std::string(c.line_breaks)) << int(byte);
    out = "x";
    EXPECT_EQ(AppendAsciiEscape(out, byte, ControlNames::kAll), !c.all.empty());
    EXPECT_EQ(out, "x" + std::string(c.all)) << int(byte);
  }
}

}  // namespace
}  // namespace korvane::base
