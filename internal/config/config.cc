#include "internal/config/config.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/deadline.h"
#include "internal/base/int64.h"

extern char** environ;

namespace korvane::config {

// A variable set to nothing counts as unset. The value is copied into the returned string, so it
// outlives a later unsetenv.
std::string getEnv(const char* key, const std::string& default_value) {
  const char* value = std::getenv(key);
  if (value == nullptr || *value == '\0') return default_value;
  return value;
}

// Zero and negative numbers pass through unchanged; a caller with a narrower range checks it
// afterwards.
std::int64_t getEnvInt(const char* key, std::int64_t default_value) {
  const std::string value = getEnv(key, "");
  const std::expected<std::int64_t, base::ParseIntError> parsed = base::ParseInt64(value);
  return parsed ? *parsed : default_value;
}

// Reads whole seconds. 9223372036 is the largest count that fits in 64-bit nanoseconds; one more
// overflows and yields the default. Zero and negatives are returned as they are, and
// sanitizeReconcileTick replaces them.
std::chrono::nanoseconds getEnvDuration(const char* key, std::chrono::nanoseconds default_value) {
  const std::string value = getEnv(key, "");
  const std::expected<std::int64_t, base::ParseIntError> seconds = base::ParseInt64(value);
  if (!seconds) return default_value;
  std::int64_t nanos = 0;
  if (__builtin_mul_overflow(*seconds, std::int64_t{1'000'000'000}, &nanos)) return default_value;
  return std::chrono::nanoseconds(nanos);
}

// Derives the cap from the soft descriptor limit, holding back 256 for other uses: a limit of 1024
// gives 768, 20000 gives 10000, and 300, being under 512, is used whole.
std::int64_t defaultMaxConnections() {
  constexpr std::int64_t kCap = 10'000;
  constexpr std::int64_t kReserve = 256;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kCap;
  // Clamping before the cast keeps a huge unsigned limit from turning negative.
  const auto files = static_cast<std::int64_t>(std::min<rlim_t>(limit.rlim_cur, 1 << 30));
  // Too few descriptors to spare 256 and still serve: no cap from the limit, which the
  // accept loop's back-off then meets as it does any exhaustion.
  if (files < 2 * kReserve) return std::max<std::int64_t>(1, std::min(kCap, files));
  return std::min(kCap, files - kReserve);
}

// Host name and process id, such as "web1-4321", so that processes sharing a host get different
// names. "korvane" stands in when the host name is empty or can't be read.
std::string defaultInstanceID() {
  std::array<char, 256> host{};
  // The last byte stays zero because a truncated name may come back without a terminator.
  if (::gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  const std::string name = host[0] == '\0' ? std::string("korvane") : std::string(host.data());
  return name + "-" + std::to_string(::getpid());
}

namespace {

// Where the kernel put the process's initial environment strings (mm->env_start and
// env_end, fields 50 and 51 of /proc/self/stat); nothing when that cannot be read.
std::optional<std::pair<std::uintptr_t, std::uintptr_t>> initialEnvironmentBlock() {
  std::ifstream in("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) is in parentheses and may hold blanks and parentheses itself.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string skipped;
  for (int field = 3; field < 50; ++field) fields >> skipped;
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  if (!(fields >> start >> end) || start == 0 || end <= start) return std::nullopt;
  return std::pair{start, end};
}

}  // namespace

std::string scrubSecrets() {
  // The values as the environment holds them, every entry of each name (a block may repeat
  // one), taken before unsetenv rearranges the array.
  std::vector<char*> values;
  for (const std::string& key : SecretVariables()) {
    const std::size_t n = key.size();
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, key.c_str(), n) == 0 && (*entry)[n] == '=') {
        values.push_back(*entry + n + 1);
      }
    }
  }
  for (const std::string& key : SecretVariables()) ::unsetenv(key.c_str());
  if (values.empty()) return "";
  // No entry of the array points at these strings any more, so getenv and the children's
  // environments never see them; what stays is the copy in the initial block, readable by
  // any process of the same user in /proc/<pid>/environ, which is overwritten in place.
  // Strings outside the block (put there by setenv) are not shown there and stay as they are.
  const std::optional<std::pair<std::uintptr_t, std::uintptr_t>> block = initialEnvironmentBlock();
  if (!block) {
    return "cannot find the initial environment in /proc/self/stat: the credentials stay "
           "readable in /proc/" +
           std::to_string(::getpid()) + "/environ";
  }
  for (char* value : values) {
    const auto at = reinterpret_cast<std::uintptr_t>(value);
    if (at < block->first || at >= block->second) continue;
    for (char* c = value; reinterpret_cast<std::uintptr_t>(c) < block->second && *c != '\0'; ++c) {
      *c = 'x';
    }
  }
  return "";
}

// A bare IPv6 address needs brackets to separate its colons from the port's: "::1" becomes
// "[::1]:8080", while an empty address gives ":8080".
std::string ListenAddress(const Config& config) {
  const std::string& addr = config.http_addr;
  if (addr.find(':') != std::string::npos && !addr.starts_with('[')) {
    return "[" + addr + "]:" + config.http_port;
  }
  return addr + ":" + config.http_port;
}

}  // namespace korvane::config

namespace korvane::config {

std::string sanitizeReconcileTick(Config& config) {
  const std::string raw = getEnv("RECONCILE_TICK", "");
  const std::expected<std::int64_t, base::ParseIntError> seconds = base::ParseInt64(raw);
  // getEnvDuration has already swapped an overflowing value for the default, so the field alone
  // looks fine. Parsing the raw text again is what allows 10000000000, for instance, to be
  // reported.
  const bool overflow =
      seconds && (*seconds > std::numeric_limits<std::int64_t>::max() / 1'000'000'000 ||
                  *seconds < std::numeric_limits<std::int64_t>::min() / 1'000'000'000);
  // The reconciler's first deadline is now plus the interval; an interval that pushes it
  // past the clock's range would wrap around and make every wait end at once.
  const bool unrepresentable =
      !base::Later(std::chrono::steady_clock::now(), config.reconcile_tick).has_value();
  if (!overflow && !unrepresentable && config.reconcile_tick.count() > 0) return "";
  config.reconcile_tick = kDefaultReconcileTick;
  // The "2s" is written out here, so it has to change along with kDefaultReconcileTick.
  return "RECONCILE_TICK " + raw + " is not a usable interval; using the default of 2s";
}

std::string capMaxWorkers(Config& config) {
  if (config.max_workers <= kMaxWorkersLimit) return "";
  // Built before the assignment below, since it quotes the rejected value.
  const std::string line = "MAX_WORKERS " + std::to_string(config.max_workers) + " is more than " +
                           std::to_string(kMaxWorkersLimit) + "; using " +
                           std::to_string(kMaxWorkersLimit);
  config.max_workers = kMaxWorkersLimit;
  return line;
}

std::string checkInstanceRole(const Config& config) {
  const std::string& role = config.instance_role;
  if (role != kRoleAll && role != kRoleAPI && role != kRoleBuilder) {
    return "INSTANCE_ROLE " + role + " is none of all, api, builder";
  }
  if (!config.database_url.empty()) return "";
  if (role != kRoleAll) return "INSTANCE_ROLE " + role + " needs DATABASE_URL";
  const std::pair<std::string_view, std::int64_t> caps[] = {
      {"MAX_CONCURRENT_JOBS", config.max_concurrent_jobs},
      {"MAX_JOBS_PER_USER", config.max_jobs_per_user}};
  for (const auto& [name, value] : caps) {
    if (value > 0) return std::string(name) + " needs DATABASE_URL";
  }
  return "";
}

std::string defaultMaxConnectionsText() { return std::to_string(defaultMaxConnections()); }

// Loading and the secret scrub read the table; they live beside it so that the settings
// depend on the configuration record and not the other way round.

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The default as the variable's text.
std::string defaultText(const Setting& s) {
  return s.value.empty() && s.computed != nullptr ? s.computed() : std::string(s.value);
}

std::int64_t defaultNumber(const Setting& s) {
  return base::ParseInt64(defaultText(s)).value_or(0);
}

// Sets the setting's member of `c` from the environment.
void fill(const Setting& s, Config& c) {
  const std::string name(s.name);
  const auto bounded = [&s](std::int64_t n) { return n < s.minimum ? defaultNumber(s) : n; };
  std::visit(
      Overloaded{
          [&](std::string Config::*text) { c.*text = getEnv(name.c_str(), defaultText(s)); },
          [&](std::int64_t Config::*number) {
            c.*number = bounded(getEnvInt(name.c_str(), defaultNumber(s)));
          },
          [&](std::chrono::seconds Config::*whole) {
            c.*whole = std::chrono::seconds(bounded(getEnvInt(name.c_str(), defaultNumber(s))));
          },
          [&](std::chrono::nanoseconds Config::*interval) {
            c.*interval = getEnvDuration(name.c_str(), std::chrono::seconds(defaultNumber(s)));
          },
          [&](bool Config::*on) { c.*on = getEnv(name.c_str(), defaultText(s)) == "on"; },
      },
      s.field);
}

}  // namespace

Config Load() {
  Config c;
  for (const Setting& s : Settings()) fill(s, c);
  return c;
}

std::vector<std::string> SecretVariables() {
  std::vector<std::string> names;
  for (const Setting& s : Settings()) {
    if (s.secret) names.emplace_back(s.name);
  }
  return names;
}

}  // namespace korvane::config
