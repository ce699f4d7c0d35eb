#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/settings.h"

namespace korvane::config {

// The variables the service removes from its environment once the settings are read (the
// secret rows of Settings()), so that the children it starts
// (git, docker, kubectl) do not inherit credentials.
[[nodiscard]] std::vector<std::string> SecretVariables();
// Unsets SecretVariables() and overwrites their values ('x' for each byte) where the kernel
// placed the initial environment, which /proc/<pid>/environ shows to every process of the
// same user. A line to log when that block could not be found (empty otherwise). Not
// thread-safe: call after the settings are read and before any thread starts.
[[nodiscard]] std::string scrubSecrets();

// The HTTP listen address: ":<port>" without HTTP_ADDR, "<addr>:<port>" with it, an IPv6
// address in brackets ("[::1]:8080"; one given in brackets is kept as it is).
[[nodiscard]] std::string ListenAddress(const Config& config);

// Reads the settings as Settings() describes them; an unset, empty or (for numbers)
// unparsable or too small value gives the default. Never fails and logs nothing.
[[nodiscard]] Config Load();

// The variable's value, or `default_value` when unset or empty. No trimming.
[[nodiscard]] std::string getEnv(const char* key, const std::string& default_value);
// The variable as a signed 64-bit decimal ("+"/"-" then digits only), else the default.
[[nodiscard]] std::int64_t getEnvInt(const char* key, std::int64_t default_value);
// The variable as a whole number of seconds (parsed as getEnvInt), else the default. A
// count whose nanoseconds leave the 64-bit range is unparsable too.
[[nodiscard]] std::chrono::nanoseconds getEnvDuration(const char* key,
                                                      std::chrono::nanoseconds default_value);

}  // namespace korvane::config

namespace korvane::config {

// A RECONCILE_TICK of zero, below zero, whose nanoseconds overflow, or whose deadline (now
// plus the interval on the monotonic clock) cannot be represented cannot drive a timer: such
// a value is replaced by the 2 s default and the returned line says so (empty when the tick
// was usable). Reads the environment again to tell an overflow from an unset variable.
[[nodiscard]] std::string sanitizeReconcileTick(Config& config);

// The most workers started; each is a thread of its own.
inline constexpr std::int64_t kMaxWorkersLimit = 1024;
// A MAX_WORKERS above kMaxWorkersLimit is lowered to it; the returned line says so (empty
// when the count was kept).
[[nodiscard]] std::string capMaxWorkers(Config& config);

// INSTANCE_ROLE's values.
inline constexpr std::string_view kRoleAll = "all";
inline constexpr std::string_view kRoleAPI = "api";
inline constexpr std::string_view kRoleBuilder = "builder";
// The line that ends the start when the role or a cap cannot hold: a role other than the
// three, or a role other than "all" or a claim cap set without DATABASE_URL (they need the
// shared table); empty when the settings are usable. QUEUE_LIMIT holds on SQLite too.
[[nodiscard]] std::string checkInstanceRole(const Config& config);

}  // namespace korvane::config
