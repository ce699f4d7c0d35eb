#include "internal/executor/output_mask.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "internal/events/bus.h"
#include "internal/executor/exec.h"

namespace korvane::executor {
namespace {

TEST(OutputMaskTest, ReplacesEveryTextLongestFirstOnItsThreadOnly) {
  std::string scratch;
  EXPECT_EQ(MaskOutput("token hunter22", scratch), "token hunter22");  // no mask
  {
    const ScopedOutputMask mask({"hunter22", "", "hunter22-long", "abc"});
    EXPECT_EQ(MaskOutput("a hunter22-long b hunter22 hunter22", scratch), "a *** b *** ***");
    EXPECT_EQ(MaskOutput("abcabc", scratch), "******");
    EXPECT_EQ(MaskOutput("nothing here", scratch), "nothing here");
    std::thread other([] {
      std::string s;
      EXPECT_EQ(MaskOutput("hunter22", s), "hunter22");
    });
    other.join();
    {
      const ScopedOutputMask inner({"inner"});
      EXPECT_EQ(MaskOutput("inner hunter22", scratch), "*** hunter22");
    }
    EXPECT_EQ(MaskOutput("inner hunter22", scratch), "inner ***");
  }
  EXPECT_EQ(MaskOutput("hunter22", scratch), "hunter22");
}

// The lines of a child run on the masked thread carry no secret.
TEST(OutputMaskTest, ChildOutputLinesAreMasked) {
  events::Subscription sink(100);
  const ScopedOutputMask mask({"s3cret-value"});
  const ChildSpec spec{.cmd = "sh",
                       .args = {"-c", "echo out s3cret-value; echo err s3cret-value >&2"},
                       .tag_key = "stream",
                       .stdout_tag = "stdout",
                       .stderr_tag = "stderr"};
  ASSERT_TRUE(RunChild({}, sink, 1, spec));
  std::vector<std::string> lines;
  while (std::optional<events::EventPtr> e = sink.TryPop()) {
    lines.push_back(std::get<std::string>((*e)->data.at("message")));
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"err ***", "out ***"}));
}

}  // namespace
}  // namespace korvane::executor
