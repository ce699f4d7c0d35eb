#include "internal/executor/line_splitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korvane::executor {
namespace {

// Feeds `input` in pieces of `piece` bytes (0: all at once) and returns the lines.
std::vector<std::string> split(const std::string& input, std::size_t piece = 0) {
  std::vector<std::string> lines;
  auto on_line = [&](std::string_view line) { lines.emplace_back(line); };
  LineSplitter splitter;
  if (piece == 0) piece = input.size() + 1;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    splitter.Feed(std::string_view(input).substr(at, piece), on_line);
  }
  splitter.Finish(on_line);
  return lines;
}

// `line` cut after its first `keep` bytes, with the marker.
std::string cut(const std::string& line, std::size_t keep) {
  return line.substr(0, keep) + " \xE2\x80\xA6 [" + std::to_string(line.size() - keep) +
         " bytes cut]";
}

TEST(LineSplitterTest, LineRules) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> want;
  };
  const std::string max_line(65535, 'a');
  const std::string too_long(65536, 'b');
  const std::vector<Case> cases = {
      {"empty stream", "", {}},
      {"crlf then unterminated", "a\r\nb", {"a", "b"}},
      {"two empty lines", "\n\n", {"", ""}},
      {"one carriage return removed", "x\r\r\n", {"x\r"}},
      {"no extra line after final lf", "x\n", {"x"}},
      {"cr at end of stream removed", "a\r", {"a"}},
      {"lone cr inside kept", "a\rb\n", {"a\rb"}},
      {"bytes kept unchanged", std::string("a\0b\xff\n", 5), {std::string("a\0b\xff", 4)}},
      {"65535 bytes plus lf fit", max_line + "\n", {max_line}},
      {"65535 bytes plus crlf fit", max_line.substr(1) + "\r\n", {max_line.substr(1)}},
      {"65535 bytes at end of stream fit", max_line, {max_line}},
      {"65535 bytes plus crlf past the buffer fit", max_line + "\r\nnext\n", {max_line, "next"}},
      {"65536 bytes plus lf cut",
       "before\n" + too_long + "\nafter\n",
       {"before", cut(std::string(65536, 'b'), 65516), "after"}},
      {"65536 bytes at end of stream cut", "x\n" + too_long, {"x", cut(too_long, 65516)}},
      {"65536 bytes and a cr at end of stream cut", too_long + "\r", {cut(too_long, 65516)}},
      {"far too long line cut",
       std::string(300000, 'c') + "\r\ntail",
       {cut(std::string(300000, 'c'), 65512), "tail"}},
      {"two overlong lines in a row",
       too_long + "\n" + too_long + "\nok\n",
       {cut(too_long, 65516), cut(too_long, 65516), "ok"}},
      {"cut moves before a split UTF-8 sequence",
       std::string(65511, 'u') + "\xE2\x82\xAC" + too_long,
       {cut(std::string(65511, 'u') + "\xE2\x82\xAC" + too_long, 65511)}},
      {"cut keeps a UTF-8 sequence that ends before it",
       std::string(65510, 'u') + "\xE2\x82\xAC" + too_long,
       {cut(std::string(65510, 'u') + "\xE2\x82\xAC" + too_long, 65513)}},
      {"stray continuation bytes cut where they are",
       std::string(65536 * 2, '\x80'),
       {cut(std::string(65536 * 2, '\x80'), 65513)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& line : c.want) EXPECT_LE(line.size(), LineSplitter::kMaxLine);
    EXPECT_EQ(split(c.input), c.want);
    for (std::size_t piece : {1u, 7u, 4096u, 65536u}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(split(c.input, piece), c.want);
    }
  }
}

TEST(LineSplitterTest, SplitAtEveryOffsetGivesSameLines) {
  const std::string input = "first\r\n\nsecond line\rstill\r\r\nlast";
  const std::vector<std::string> want = {"first", "", "second line\rstill\r", "last"};
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    std::vector<std::string> lines;
    auto on_line = [&](std::string_view line) { lines.emplace_back(line); };
    LineSplitter splitter;
    splitter.Feed(std::string_view(input).substr(0, cut), on_line);
    splitter.Feed(std::string_view(input).substr(cut), on_line);
    splitter.Finish(on_line);
    EXPECT_EQ(lines, want) << "cut at " << cut;
  }
}

TEST(LineSplitterTest, BufferStartsSmallAndDoublesToTheLimit) {
  LineSplitter splitter;
  auto ignore = [](std::string_view) {};
  EXPECT_EQ(splitter.WritableSpace().size(), LineSplitter::kInitialBuffer);
  splitter.Feed("short\n", ignore);
  EXPECT_EQ(splitter.Capacity(), 4096u);
  std::vector<std::size_t> seen;
  std::size_t fed = 0;
  while (fed < 200000) {
    const std::span<char> space = splitter.WritableSpace();
    ASSERT_FALSE(space.empty());
    const std::size_t n = std::min<std::size_t>(space.size(), 1000);
    std::fill_n(space.data(), n, 'z');
    splitter.Commit(n, [](std::string_view line) { ADD_FAILURE() << "line of " << line.size(); });
    fed += n;
    if (seen.empty() || seen.back() != splitter.Capacity()) seen.push_back(splitter.Capacity());
  }
  EXPECT_EQ(seen, (std::vector<std::size_t>{4096, 8192, 16384, 32768, 65536}));
}

TEST(LineSplitterTest, BulkReadsGrowTheBufferButNotTheLineLimit) {
  // Reads that fill all the space offered double it, up to 64 KiB, whatever the lines; an
  // overlong line is still cut to the line limit.
  LineSplitter splitter;
  std::vector<std::string> lines;
  auto on_line = [&](std::string_view line) { lines.emplace_back(line); };
  const std::string line = std::string(99, 'x') + "\n";
  std::string stream;
  while (stream.size() < 300000) stream += line;
  const std::string max_line(65535, 'm');
  stream += max_line + "\n" + std::string(65536, 'o') + "\n" + "end";
  std::size_t at = 0;
  while (at < stream.size()) {
    const std::span<char> space = splitter.WritableSpace();
    const std::size_t n = std::min(space.size(), stream.size() - at);
    std::copy_n(stream.data() + at, n, space.data());
    splitter.Commit(n, on_line);
    at += n;
  }
  splitter.Finish(on_line);
  EXPECT_EQ(splitter.Capacity(), LineSplitter::kMaxBuffer);
  ASSERT_EQ(lines.size(), 3000u + 3);
  EXPECT_EQ(lines[2999], line.substr(0, 99));
  EXPECT_EQ(lines[3000], max_line);  // the longest line still fits
  EXPECT_EQ(lines[3001], std::string(65516, 'o') + " \xE2\x80\xA6 [20 bytes cut]");
  EXPECT_EQ(lines[3002], "end");
}

TEST(LineSplitterTest, HugeLineIsCountedNotHeldAndTheNextLineIsKept) {
  // 50 MB without a line feed, read as a pipe would hand it over, then one more line.
  constexpr std::size_t kHuge = 50'000'000;
  LineSplitter splitter;
  std::vector<std::string> lines;
  auto on_line = [&](std::string_view line) { lines.emplace_back(line); };
  std::size_t fed = 0;
  while (fed < kHuge) {
    const std::span<char> space = splitter.WritableSpace();
    const std::size_t n = std::min(space.size(), kHuge - fed);
    std::fill_n(space.data(), n, 'h');
    splitter.Commit(n, on_line);
    fed += n;
    ASSERT_LE(splitter.Capacity(), LineSplitter::kMaxBuffer);
  }
  EXPECT_TRUE(lines.empty());
  splitter.Feed("\nnext line\n", on_line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(65510, 'h') + " \xE2\x80\xA6 [49934490 bytes cut]");
  EXPECT_EQ(lines[0].size(), LineSplitter::kMaxLine);
  EXPECT_EQ(lines[1], "next line");
}

}  // namespace
}  // namespace korvane::executor
