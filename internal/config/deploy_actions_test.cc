#include "internal/config/deploy_actions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace korvane::config {
namespace {

void setVar(const char* key, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(key, value->c_str(), 1);
  } else {
    ::unsetenv(key);
  }
}

// Only the exact text "on" turns the actions on; the rollout wait is whole seconds, 0 or
// anything unusable meaning none.
TEST(DeployActionsTest, SettingsParsed) {
  const std::pair<std::optional<std::string>, bool> lifecycle[] = {
      {std::nullopt, false}, {"", false},     {"on", true},   {"ON", false},
      {"1", false},          {"true", false}, {" on", false}, {"off", false}};
  for (const auto& [value, want] : lifecycle) {
    SCOPED_TRACE(value.value_or("<unset>"));
    setVar("CLUSTER_LIFECYCLE", value);
    EXPECT_EQ(Load().cluster_lifecycle, want);
    EXPECT_EQ(DeployActionsOf(Load()).on, want);
  }
  const std::pair<std::optional<std::string>, std::int64_t> rollout[] = {
      {std::nullopt, 0}, {"", 0}, {"30", 30}, {"0", 0}, {"-5", 0}, {"x", 0}};
  for (const auto& [value, want] : rollout) {
    SCOPED_TRACE(value.value_or("<unset>"));
    setVar("ROLLOUT_TIMEOUT", value);
    EXPECT_EQ(Load().rollout_timeout.count(), want);
  }
  setVar("WEBHOOK_SECRET", " s3 cret ");
  EXPECT_EQ(DeployActionsOf(Load()).webhook_secret, " s3 cret ");
  setVar("HOOK_SECRETS_KEY", "seal key");
  EXPECT_EQ(DeployActionsOf(Load()).hook_secrets_key, "seal key");
  ::unsetenv("HOOK_SECRETS_KEY");
  ::unsetenv("CLUSTER_LIFECYCLE");
  ::unsetenv("ROLLOUT_TIMEOUT");
  ::unsetenv("WEBHOOK_SECRET");
}

}  // namespace
}  // namespace korvane::config
