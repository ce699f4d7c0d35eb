/*
 * Checks the log lines as a Capture receives them, in the text and the JSON form. Each test logs
 * inside a block, so the capture has ended before the collected lines are examined. The format is
 * global to the process, so tests that switch to JSON do it through ScopedFormat, which puts the
 * text form back for the next test.
 */
#include "internal/logging/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace korvane::logging {
namespace {

TEST(LogTest, LineFormatAndSingleLineFeed) {
  std::vector<std::string> lines;
  {
    Capture capture([&](std::string_view l) { lines.emplace_back(l); });
    Line("hello world");
    Line("already ends\n");
    Logf("Worker {} started", 3);
  }
  // Fatal on a mismatch, because the checks below index into the vector.
  ASSERT_EQ(lines.size(), 3u);
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_search(l, prefix)) << l;
  EXPECT_TRUE(lines[0].ends_with(" hello world\n"));
  EXPECT_TRUE(lines[1].ends_with(" already ends\n"));
  EXPECT_FALSE(lines[1].ends_with("\n\n"));
  EXPECT_TRUE(lines[2].ends_with(" Worker 3 started\n"));
}

TEST(LogTest, ConcurrentWritersNeverMixLines) {
  std::mutex mu;
  std::vector<std::string> lines;
  {
    Capture capture([&](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        // Each thread repeats a letter of its own, 'a' to 'h', so a line made of two threads'
        // output would hold two different letters.
        const std::string body(200, static_cast<char>('a' + t));
        for (int i = 0; i < 200; ++i) Line(body);
      });
    }
    // The threads must end before the capture does, or later lines would be missing from the count
    // of 1600.
    for (auto& th : threads) th.join();
  }
  ASSERT_EQ(lines.size(), 8u * 200u);
  for (const std::string& l : lines) {
    // The date, time and space take 20 characters and the line feed one, so a line of 221
    // characters leaves the body of 200.
    const std::string body = l.substr(20, l.size() - 21);
    ASSERT_EQ(body.size(), 200u) << l;
    EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos) << l;
  }
}

TEST(LogTest, FormatNames) {
  EXPECT_EQ(FormatNamed("json"), Format::kJson);
  // The match is exact: another case or a trailing space is enough to give the text form.
  for (const char* other : {"", "text", "JSON", "json ", "yaml"}) {
    EXPECT_EQ(FormatNamed(other), Format::kText) << other;
  }
}

// Sets the format for the life of the object, then restores the text form.
struct ScopedFormat {
  explicit ScopedFormat(Format f) { SetFormat(f); }
  ~ScopedFormat() { SetFormat(Format::kText); }
};

TEST(LogTest, JsonLinesAreOneObjectEach) {
  std::vector<std::string> lines;
  {
    ScopedFormat json(Format::kJson);
    Capture capture([&](std::string_view l) { lines.emplace_back(l); });
    Line("hello world");
    Line("already ends\n");
    Line("two\nlines and \"quotes\" <b>&\\ \x01 \xff");
    ErrorLine("failed to open");
  }
  ASSERT_EQ(lines.size(), 4u);
  const std::regex time(
      R"re(^\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)",)re");
  for (const std::string& l : lines) {
    EXPECT_TRUE(std::regex_search(l, time)) << l;
    ASSERT_TRUE(l.ends_with("}\n")) << l;
    // The first line feed found must be the last character, which rules out a raw one inside the
    // message.
    EXPECT_EQ(l.find('\n'), l.size() - 1) << l;  // one line, whatever the message holds
  }
  // Cuts off the time, which changes from run to run, so the rest can be compared exactly.
  auto tail = [](const std::string& l) { return l.substr(l.find(R"(,"level")")); };
  EXPECT_EQ(tail(lines[0]), R"(,"level":"info","msg":"hello world"})"
                            "\n");
  EXPECT_EQ(tail(lines[1]), R"(,"level":"info","msg":"already ends"})"
                            "\n");
  EXPECT_EQ(
      tail(lines[2]),
      R"(,"level":"info","msg":"two\nlines and \"quotes\" \u003cb\u003e\u0026\\ \u0001 \ufffd"})"
      "\n");
  EXPECT_EQ(tail(lines[3]), R"(,"level":"error","msg":"failed to open"})"
                            "\n");
}

TEST(LogTest, TextFormIsUnchangedByTheLevelAndAfterJson) {
  std::vector<std::string> lines;
  {
    { ScopedFormat json(Format::kJson); }
    // JSON was switched on and off again just before, so these lines show the restored text form.
    Capture capture([&](std::string_view l) { lines.emplace_back(l); });
    Line("plain");
    ErrorLine("fatal");
  }
  ASSERT_EQ(lines.size(), 2u);
  const std::regex text(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (plain|fatal)\n$)");
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, text)) << l;
}

}  // namespace
}  // namespace korvane::logging
