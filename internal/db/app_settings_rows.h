#pragma once

// The app settings store above either backend: the one AppSettingsStore both bodies share,
// each giving its SQL texts and two ways to run them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/store.h"

namespace korvane::db {

// The statements, in the backend's dialect; parameters in the order each comment gives.
struct AppSettingsSql {
  // (repo_id) -> replicas, cpu_request, memory_request, cpu_limit, memory_limit, health_path,
  // health_port, initial_delay, period, timeout, failure_threshold, domains, tls
  std::string_view get{};
  // (repo_id, replicas, cpu_request, memory_request, cpu_limit, memory_limit, health_path,
  // health_port, initial_delay, period, timeout, failure_threshold, domains, tls, updated_at)
  std::string_view put{};
  std::string_view names{};    // (repo_id) -> domain
  std::string_view claim{};    // (domain, repo_id): one row changed when taken
  std::string_view release{};  // (domain, repo_id)
  std::string_view request{};  // (repo_id, kind)
  std::string_view action{};   // (repo_id) -> kind, generation, attempts
  std::string_view due{};      // (now) -> repo_id
  std::string_view done{};     // (repo_id, generation)
  std::string_view failed{};   // (next_attempt_at, error, repo_id, generation)
};

// One result row: each column as text, NULL as nothing.
using TextRow = std::vector<std::optional<std::string>>;

class RowAppSettingsStore : public AppSettingsStore {
 public:
  explicit RowAppSettingsStore(const AppSettingsSql& sql) : sql_(sql) {}

  model::Result<model::AppSettings> Get(std::int64_t repo_id) const final;
  model::Status Put(std::int64_t repo_id, const model::AppSettings& settings) const final;
  model::Status Request(std::int64_t repo_id, std::string_view kind) const final;
  model::Result<std::optional<AppAction>> Action(std::int64_t repo_id) const final;
  model::Result<std::vector<std::int64_t>> Due(model::Time now) const final;
  model::Status Done(std::int64_t repo_id, std::int64_t generation) const final;
  model::Result<std::int64_t> Failed(std::int64_t repo_id, std::int64_t generation,
                                     std::string_view error, std::chrono::nanoseconds retry_delay,
                                     model::Time now) const final;

 protected:
  // Runs a read; every row, the backend's errors unwrapped.
  [[nodiscard]] virtual model::Result<std::vector<TextRow>> query(
      std::string_view sql, std::span<const Arg> args) const = 0;
  // Runs a write through the backend's write path; the rows it changed.
  [[nodiscard]] virtual model::Result<std::int64_t> write(std::string_view sql,
                                                          std::span<const Arg> args) const = 0;

 private:
  [[nodiscard]] model::Result<std::vector<std::string>> names(std::int64_t repo_id) const;

  const AppSettingsSql& sql_;
};

}  // namespace korvane::db
