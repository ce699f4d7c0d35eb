#include "internal/worker/steps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/metrics/hooks.h"
#include "internal/worker/step_board.h"

namespace korvane::worker {
namespace {

using metrics::Outcome;
using std::chrono::seconds;

// Steps that note their name and limit when they run; the one named `failing` fails.
Steps noting(std::vector<std::string>& ran, std::string_view failing) {
  Steps steps;
  const std::pair<std::string_view, Outcome> table[] = {{"clone", Outcome::kCloneFailed},
                                                        {"build", Outcome::kBuildFailed},
                                                        {"push", Outcome::kPushFailed},
                                                        {"apply", Outcome::kApplyFailed}};
  int limit = 1;
  for (const auto& [name, failure] : table) {
    steps.push_back({name, failure, seconds(limit++),
                     [&ran, name, failing](std::stop_token, seconds limit) -> model::Status {
                       ran.push_back(fmt::format("{} {}", name, limit.count()));
                       if (name == failing) {
                         return model::Fail(model::ErrorKind::kTimedOut,
                                            fmt::format("{} failed: exit status 1", name));
                       }
                       return {};
                     }});
  }
  return steps;
}

TEST(RunStepsTest, StopsAtTheFirstFailureWithThatStepsOutcomeAndError) {
  struct Case {
    std::string_view failing;
    std::vector<std::string> ran;
    Outcome outcome;
  };
  const Case cases[] = {
      {"clone", {"clone 1"}, Outcome::kCloneFailed},
      {"build", {"clone 1", "build 2"}, Outcome::kBuildFailed},
      {"push", {"clone 1", "build 2", "push 3"}, Outcome::kPushFailed},
      {"apply", {"clone 1", "build 2", "push 3", "apply 4"}, Outcome::kApplyFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    std::vector<std::string> ran;
    const StepsResult result = RunSteps({}, noting(ran, c.failing));
    EXPECT_EQ(ran, c.ran);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().outcome, c.outcome);
    EXPECT_EQ(result.error().step, c.failing);
    // The step's own error, unwrapped, kind kept.
    EXPECT_EQ(result.error().error.message, fmt::format("{} failed: exit status 1", c.failing));
    EXPECT_TRUE(result.error().error.Is(model::ErrorKind::kTimedOut));
  }
}

TEST(RunStepsTest, RunsEveryStepInOrderWhenNoneFails) {
  std::vector<std::string> ran;
  EXPECT_TRUE(RunSteps({}, noting(ran, "")));
  EXPECT_EQ(ran, (std::vector<std::string>{"clone 1", "build 2", "push 3", "apply 4"}));
  EXPECT_TRUE(RunSteps({}, {}));  // no steps: nothing to fail
}

// Each named step's time lands in its histogram, a failed step's too; steps of other names
// (the record check, the Dockerfile) are not measured.
TEST(RunStepsTest, TimesTheCloneBuildPushAndApplySteps) {
  if (!KORVANE_METRICS) GTEST_SKIP() << "built without metrics";
  auto counts = [] {
    std::vector<std::uint64_t> n;
    for (std::size_t i = 0; i < metrics::kSteps.size(); ++i) {
      n.push_back(metrics::Global().StepSeconds(i).Read().Count());
    }
    return n;
  };
  const std::vector<std::uint64_t> before = counts();
  std::vector<std::string> ran;
  Steps steps = noting(ran, "push");
  steps.insert(steps.begin(), {"check", Outcome::kCloneFailed, {}, [](std::stop_token, seconds) {
                                 return model::Status();
                               }});
  EXPECT_FALSE(RunSteps({}, steps));
  const std::vector<std::uint64_t> after = counts();
  // clone, build and the failing push ran; apply did not.
  EXPECT_EQ(after,
            (std::vector<std::uint64_t>{before[0] + 1, before[1] + 1, before[2] + 1, before[3]}));
  EXPECT_EQ(metrics::StepSlot("check"), metrics::kSteps.size());
}

TEST(RunStepsTest, StartedHearsEachStepAsItBeginsUpToTheFailingOne) {
  std::vector<std::string> ran, heard;
  EXPECT_FALSE(RunSteps({}, noting(ran, "push"), [&](std::string_view name) {
    heard.push_back(std::string(name) + " after " + std::to_string(ran.size()));
  }));
  EXPECT_EQ(heard, (std::vector<std::string>{"clone after 0", "build after 1", "push after 2"}));
}

TEST(StepBoardTest, ShowsTheStepEachJobReachedUntilCleared) {
  const struct {
    std::string_view name, shown;
  } cases[] = {
      {"check", ""},
      {"variables", ""},
      {"clone", "clone"},
      {"commit", "clone"},
      {"record commit", ""},
      {"dockerfile", "build"},
      {"build", "build"},
      {"push", "push"},
      {"tag", "push"},
      {"push tag", "push"},
      {"record image", "apply"},
      {"apply", "apply"},
      {"remove secret", "apply"},
      {"rollout", "rollout"},
      {"rollout restart", "rollout"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShownStep(c.name), c.shown) << c.name;

  StepBoard board;
  EXPECT_EQ(board.Get(1), std::nullopt);
  board.Set(1, ShownStep("clone"));
  board.Set(1, ShownStep("variables"));  // no shown step: the last one stays
  board.Set(2, ShownStep("push"));
  EXPECT_EQ(board.Get(1), "clone");
  EXPECT_EQ(board.Get(2), "push");
  board.Clear(1);
  EXPECT_EQ(board.Get(1), std::nullopt);
  EXPECT_EQ(board.Get(2), "push");
}

}  // namespace
}  // namespace korvane::worker
