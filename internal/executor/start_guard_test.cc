#include "internal/executor/start_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/executor/exec.h"
#include "tests/support/testsupport.h"

namespace korvane::executor {
namespace {

// A guard that refuses keeps every child of its thread from starting, with its error; once it
// is gone (or on another thread) children start as before.
TEST(StartGuardTest, ARefusingGuardStartsNoChild) {
  testsupport::TempDir dir;
  const std::string marker = (dir.path() / "ran").string();
  events::Subscription sink(1000);
  int checks = 0;
  {
    const StartGuard guard([&checks]() -> model::Status {
      ++checks;
      return model::Fail(model::ErrorKind::kCancelled, "the claim is gone");
    });
    const model::Status refused = RunCmd({}, sink, 1, "touch", {marker});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the claim is gone");
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(checks, 1);
    // A guard that lets it through: the child runs.
    {
      const StartGuard allow([&checks]() -> model::Status {
        ++checks;
        return {};
      });
      EXPECT_TRUE(RunCmd({}, sink, 1, "touch", {marker}));
      EXPECT_TRUE(std::filesystem::exists(marker));
    }
    std::filesystem::remove(marker);
    // The refusing guard is back.
    EXPECT_FALSE(RunCmd({}, sink, 1, "touch", {marker}));
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(checks, 3);
  }
  EXPECT_TRUE(RunCmd({}, sink, 1, "touch", {marker}));
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(checks, 3);
}

}  // namespace
}  // namespace korvane::executor
