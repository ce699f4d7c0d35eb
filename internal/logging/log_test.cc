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
        const std::string body(200, static_cast<char>('a' + t));
        for (int i = 0; i < 200; ++i) Line(body);
      });
    }
    for (auto& th : threads) th.join();
  }
  ASSERT_EQ(lines.size(), 8u * 200u);
  for (const std::string& l : lines) {
    const std::string body = l.substr(20, l.size() - 21);
    ASSERT_EQ(body.size(), 200u) << l;
    EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace korvane::logging
