// The table of settings drives Load: each row reads its own variable into its own member, and
// each default is a value its member takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/base/int64.h"
#include "internal/config/config.h"
#include "tests/support/testsupport.h"

namespace korvane::config {
namespace {

// A member's value in a form the tests compare.
std::string valueOf(const Config& c, const Field& field) {
  return std::visit(
      [&c](auto member) -> std::string {
        const auto& v = c.*member;
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return "text " + v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "on" : "off";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(v);
        } else {
          return std::to_string(v.count()) + (std::is_same_v<T, std::chrono::seconds> ? "s" : "ns");
        }
      },
      field);
}

// Unsets every setting for one test and puts back what the environment held.
class CleanEnvironment {
 public:
  CleanEnvironment() {
    for (const Setting& s : Settings()) scoped_.emplace_back(std::string(s.name), std::nullopt);
  }

 private:
  std::deque<testsupport::ScopedEnv> scoped_;  // never moved
};

// Set to a usable value of its own kind, a variable changes its own member and no other, so
// no row reads another's variable or fills another's member.
TEST(SettingsTableTest, EveryRowFillsItsOwnMember) {
  CleanEnvironment clean;
  const Config defaults = Load();
  std::set<std::string> names;
  for (const Setting& s : Settings()) {
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(names.insert(std::string(s.name)).second) << "listed twice";
    const bool is_switch = std::holds_alternative<bool Config::*>(s.field);
    const bool is_text = std::holds_alternative<std::string Config::*>(s.field);
    const std::string given = is_switch ? "on" : is_text ? "given-" + std::string(s.name) : "7";
    testsupport::ScopedEnv set(std::string(s.name), given);
    const Config loaded = Load();
    for (const Setting& other : Settings()) {
      SCOPED_TRACE(other.name);
      if (other.name == s.name) {
        EXPECT_NE(valueOf(loaded, s.field), valueOf(defaults, s.field));
        if (is_text) {
          EXPECT_EQ(valueOf(loaded, s.field), "text " + given);
        }
      } else {
        EXPECT_EQ(valueOf(loaded, other.field), valueOf(defaults, other.field));
      }
    }
  }
}

// A default is a value its member takes as given (a typo such as "2s" for a number would
// fall back silently), at or above the row's minimum, and --help has a text to show for it.
TEST(SettingsTableTest, DefaultsAreValuesTheirMembersTake) {
  CleanEnvironment clean;
  const Config defaults = Load();
  for (const Setting& s : Settings()) {
    SCOPED_TRACE(s.name);
    EXPECT_FALSE(s.Shown().empty());
    EXPECT_FALSE(s.meaning.empty());
    EXPECT_TRUE(s.value.empty() || s.computed == nullptr) << "two defaults";
    // --help shows the value itself wherever there is one, so the two cannot part.
    EXPECT_TRUE(s.shown.empty() || s.value.empty()) << "shown " << s.shown << " for " << s.value;
    if (s.Shown() == "unset") {
      EXPECT_EQ(s.computed, nullptr);
    }
    const std::string text = s.computed != nullptr ? s.computed() : std::string(s.value);
    if (!std::holds_alternative<std::string Config::*>(s.field) &&
        !std::holds_alternative<bool Config::*>(s.field)) {
      const auto number = base::ParseInt64(text);
      ASSERT_TRUE(number.has_value()) << text;
      EXPECT_GE(*number, s.minimum);
    }
    if (text.empty()) continue;  // an empty text setting: unset is the default
    testsupport::ScopedEnv set(std::string(s.name), text);
    EXPECT_EQ(valueOf(Load(), s.field), valueOf(defaults, s.field));
  }
}

// A number below the row's minimum gives the default; the minimum itself is taken.
TEST(SettingsTableTest, NumbersBelowTheMinimumGiveTheDefault) {
  CleanEnvironment clean;
  const Config defaults = Load();
  std::size_t bounded = 0;
  for (const Setting& s : Settings()) {
    if (s.minimum == kNoMinimum) continue;
    SCOPED_TRACE(s.name);
    ++bounded;
    testsupport::ScopedEnv below(std::string(s.name), std::to_string(s.minimum - 1));
    EXPECT_EQ(valueOf(Load(), s.field), valueOf(defaults, s.field));
    testsupport::ScopedEnv at(std::string(s.name), std::to_string(s.minimum + 100));
    EXPECT_NE(valueOf(Load(), s.field), valueOf(defaults, s.field));
  }
  EXPECT_GT(bounded, 0u);
}

// The credentials, and nothing else, leave the environment after start.
TEST(SettingsTableTest, SecretsAreTheCredentials) {
  std::vector<std::string> secrets = SecretVariables();
  std::sort(secrets.begin(), secrets.end());
  EXPECT_EQ(secrets, (std::vector<std::string>{"API_READ_TOKEN", "API_TOKEN", "API_TOKENS_FILE",
                                               "DATABASE_URL", "HOOK_SECRETS_KEY", "NOTIFY_SECRET",
                                               "WEBHOOK_SECRET"}));
}

TEST(DecimalTextTest, WritesTheConstant) {
  EXPECT_EQ(kDecimalText<0>, "0");
  EXPECT_EQ(kDecimalText<7>, "7");
  EXPECT_EQ(kDecimalText<1800>, "1800");
  EXPECT_EQ(kDecimalText<-42>, "-42");
  EXPECT_EQ(kDecimalText<std::numeric_limits<std::int64_t>::max()>, "9223372036854775807");
  EXPECT_EQ(kDecimalText<std::numeric_limits<std::int64_t>::min()>, "-9223372036854775808");
}

}  // namespace
}  // namespace korvane::config
