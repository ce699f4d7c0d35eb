#include "internal/config/config.h"

#include <sys/resource.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

namespace korvane::config {
namespace {

void setVar(const char* key, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(key, value->c_str(), 1);
  } else {
    ::unsetenv(key);
  }
}

TEST(ConfigTest, DefaultsWhenNothingIsSet) {
  for (const char* k :
       {"DB_PATH", "MAX_WORKERS", "RECONCILE_TICK", "HTTP_PORT", "KUBECONFIG", "NAMESPACE"}) {
    ::unsetenv(k);
  }
  ::setenv("HTTP_PORT", "", 1);
  const Config c = Load();
  EXPECT_EQ(c.db_path, "./korvane.db");
  EXPECT_EQ(c.max_workers, 2);
  EXPECT_EQ(c.reconcile_tick, std::chrono::seconds(2));
  EXPECT_EQ(c.http_port, "8080");
  EXPECT_EQ(c.kubeconfig, ".env/cluster1.yaml");
  EXPECT_EQ(c.namespace_name, "default");
}

TEST(ConfigTest, NumericParsing) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t workers;
    std::int64_t tick_seconds;
  };
  const Case cases[] = {
      {std::nullopt, 2, 2},
      {"", 2, 2},
      {"+3", 3, 3},
      {"0", 0, 0},
      {"-1", -1, -1},
      {" 2", 2, 2},
      {"2 ", 2, 2},
      {"0x10", 2, 2},
      {"12345678901234567890", 2, 2},
      {"9223372036854775807", 9223372036854775807, 2},  // the tick overflows in nanoseconds
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), 2},
      {"5s", 2, 2},
      {"1.5", 2, 2},
      {"10", 10, 10},
      {"+", 2, 2},
      {"--1", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    setVar("MAX_WORKERS", c.value);
    setVar("RECONCILE_TICK", c.value);
    const Config cfg = Load();
    EXPECT_EQ(cfg.max_workers, c.workers);
    EXPECT_EQ(cfg.reconcile_tick, std::chrono::seconds(c.tick_seconds));
  }
  ::unsetenv("MAX_WORKERS");
  ::unsetenv("RECONCILE_TICK");
}

TEST(ConfigTest, MaxConnectionsParsedWithTheDescriptorLimitAsDefault) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Limit {
    rlim_t soft;
    std::int64_t want;
  };
  // 10,000 or the limit less 256, the lower; below 512 the limit itself.
  for (const Limit& l : {Limit{1024, 768}, Limit{20000, 10000}, Limit{10256, 10000},
                         Limit{10200, 9944}, Limit{512, 256}, Limit{511, 511}, Limit{256, 256}}) {
    if (l.soft > saved.rlim_max) continue;
    SCOPED_TRACE(l.soft);
    rlimit lowered = saved;
    lowered.rlim_cur = l.soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(defaultMaxConnections(), l.want);
    ::unsetenv("MAX_CONNECTIONS");
    EXPECT_EQ(Load().max_connections, l.want);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  struct Case {
    std::optional<std::string> value;
    std::int64_t want;  // 0: the default
  };
  const Case cases[] = {{std::nullopt, 0}, {"", 0},   {"500", 500}, {"+7", 7},   {"0", 0},
                        {"-5", 0},         {"abc", 0}, {"50 ", 0},   {"0x10", 0}, {"1", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    setVar("MAX_CONNECTIONS", c.value);
    EXPECT_EQ(Load().max_connections, c.want == 0 ? defaultMaxConnections() : c.want);
  }
  ::unsetenv("MAX_CONNECTIONS");
}

TEST(ConfigTest, TextSettingsTakenUnchanged) {
  ::setenv("HTTP_PORT", " not-a-port ", 1);
  ::setenv("NAMESPACE", "team-a", 1);
  const Config c = Load();
  EXPECT_EQ(c.http_port, " not-a-port ");
  EXPECT_EQ(c.namespace_name, "team-a");
  ::unsetenv("HTTP_PORT");
  ::unsetenv("NAMESPACE");
}

TEST(ConfigTest, UnusableTickIsReplacedWithNotice) {
  struct Case {
    std::optional<std::string> value;
    bool notice;
  };
  const Case cases[] = {{std::nullopt, false}, {"3", false}, {"0", true}, {"-5", true},
                        {"9223372036854775807", true}, {"abc", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    setVar("RECONCILE_TICK", c.value);
    Config cfg = Load();
    const std::string line = sanitizeReconcileTick(cfg);
    EXPECT_EQ(!line.empty(), c.notice) << line;
    EXPECT_GT(cfg.reconcile_tick.count(), 0);
    if (c.notice) {
      EXPECT_EQ(cfg.reconcile_tick, std::chrono::seconds(2));
    }
  }
  ::unsetenv("RECONCILE_TICK");
}

}  // namespace
}  // namespace korvane::config
