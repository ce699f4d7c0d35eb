#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <optional>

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
  const Case cases[] = {{std::nullopt, 0}, {"", 0},    {"500", 500}, {"+7", 7},   {"0", 0},
                        {"-5", 0},         {"abc", 0}, {"50 ", 0},   {"0x10", 0}, {"1", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    setVar("MAX_CONNECTIONS", c.value);
    EXPECT_EQ(Load().max_connections, c.want == 0 ? defaultMaxConnections() : c.want);
  }
  ::unsetenv("MAX_CONNECTIONS");
}

TEST(ConfigTest, ConnectionsPerAddressAndAllowedHosts) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t want;
  };
  // Off unless a positive count is given.
  const Case cases[] = {{std::nullopt, 0}, {"", 0}, {"32", 32}, {"0", 0}, {"-4", 0}, {"x", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    setVar("MAX_CONNECTIONS_PER_ADDRESS", c.value);
    EXPECT_EQ(Load().max_connections_per_address, c.want);
  }
  ::unsetenv("MAX_CONNECTIONS_PER_ADDRESS");
  ::unsetenv("ALLOWED_HOSTS");
  EXPECT_EQ(Load().allowed_hosts, "");
  ::setenv("ALLOWED_HOSTS", "deploy.example.com, *", 1);
  EXPECT_EQ(Load().allowed_hosts, "deploy.example.com, *");
  ::unsetenv("ALLOWED_HOSTS");
}

TEST(ConfigTest, DeployHistory) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t want;
  };
  // Zero keeps every deployment; negative and unparsable values give the default of 20.
  const Case cases[] = {{std::nullopt, 20}, {"", 20},  {"5", 5},   {"0", 0},
                        {"-1", 20},         {"x", 20}, {"7 ", 20}, {"+3", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    setVar("DEPLOY_HISTORY", c.value);
    EXPECT_EQ(Load().deploy_history, c.want);
  }
  ::unsetenv("DEPLOY_HISTORY");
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
  const Case cases[] = {{std::nullopt, false},
                        {"3", false},
                        {"0", true},
                        {"-5", true},
                        {"9223372036854775807", true},
                        {"abc", false},
                        // Fit in nanoseconds, but now plus the interval does not.
                        {"9223372036", true},
                        {"9223372035", true},
                        {"100000000", false}};  // about three years: a usable deadline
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

TEST(ConfigTest, StepTimeouts) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::int64_t> seconds;  // none: each step's default
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"5s", std::nullopt},
      {"0x10", std::nullopt},
      {"0", 0},
      {"1", 1},
      {"+45", 45},
      {"9223372036854775807", 9223372036854775807},
  };
  const char* const keys[] = {"CLONE_TIMEOUT", "BUILD_TIMEOUT", "PUSH_TIMEOUT", "APPLY_TIMEOUT"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    for (const char* key : keys) setVar(key, c.value);
    const Config cfg = Load();
    EXPECT_EQ(cfg.clone_timeout.count(), c.seconds.value_or(600));
    EXPECT_EQ(cfg.build_timeout.count(), c.seconds.value_or(1800));
    EXPECT_EQ(cfg.push_timeout.count(), c.seconds.value_or(900));
    EXPECT_EQ(cfg.apply_timeout.count(), c.seconds.value_or(300));
  }
  for (const char* key : keys) ::unsetenv(key);
}

TEST(ConfigTest, WorkerCountAboveTheLimitIsLowered) {
  struct Case {
    std::int64_t workers;
    std::int64_t want;
    std::string line;
  };
  const Case cases[] = {
      {2, 2, ""},
      {-1, -1, ""},
      {1024, 1024, ""},
      {1025, 1024, "MAX_WORKERS 1025 is more than 1024; using 1024"},
      {100000, 1024, "MAX_WORKERS 100000 is more than 1024; using 1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workers);
    Config cfg;
    cfg.max_workers = c.workers;
    EXPECT_EQ(capMaxWorkers(cfg), c.line);
    EXPECT_EQ(cfg.max_workers, c.want);
  }
}

// The settings added beside the original six: unset or empty gives the old fixed value, any
// other value is taken unchanged.
TEST(ConfigTest, PlacementSettings) {
  struct Setting {
    const char* key;
    std::string Config::*field;
    std::string fallback;
  };
  const Setting settings[] = {
      {"HTTP_ADDR", &Config::http_addr, ""},
      {"MIGRATIONS_DIR", &Config::migrations_dir, "./migrations"},
      {"IMAGE_PREFIX", &Config::image_prefix, "korvane"},
      {"INGRESS_DOMAIN", &Config::ingress_domain, "apps.korvane.local"},
      {"WORK_DIR", &Config::work_dir, "/tmp"},
      {"LOG_FORMAT", &Config::log_format, "text"},
  };
  for (const Setting& s : settings) {
    SCOPED_TRACE(s.key);
    setVar(s.key, std::nullopt);
    EXPECT_EQ(Load().*s.field, s.fallback);
    setVar(s.key, "");
    EXPECT_EQ(Load().*s.field, s.fallback);
    setVar(s.key, " registry.example.com/team ");
    EXPECT_EQ(Load().*s.field, " registry.example.com/team ");
    setVar(s.key, std::nullopt);
  }
}

TEST(ConfigTest, ListenAddress) {
  struct Case {
    std::string addr, port, want;
  };
  const Case cases[] = {
      {"", "8080", ":8080"},
      {"127.0.0.1", "8080", "127.0.0.1:8080"},
      {"::1", "9000", "[::1]:9000"},
      {"[::1]", "9000", "[::1]:9000"},
      {"fe80::1%eth0", "80", "[fe80::1%eth0]:80"},
      {"localhost", "abc", "localhost:abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Config config;
    config.http_addr = c.addr;
    config.http_port = c.port;
    EXPECT_EQ(ListenAddress(config), c.want);
  }
}

}  // namespace
}  // namespace korvane::config
