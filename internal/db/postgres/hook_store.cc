#include <fmt/format.h>

#include <string>

#include "internal/db/postgres/stores.h"

namespace korvane::db::pgstore {

using model::Result;
using model::Status;

namespace {

constexpr std::string_view kGetSql = "SELECT secret FROM hook_secrets WHERE repo_id = $1";
constexpr std::string_view kInsertSql = R"(
	INSERT INTO hook_secrets (repo_id, secret, created_at) VALUES ($1, $2, $3)
	ON CONFLICT (repo_id) DO NOTHING
)";
constexpr std::string_view kReplaceSql = R"(
	INSERT INTO hook_secrets (repo_id, secret, created_at) VALUES ($1, $2, $3)
	ON CONFLICT (repo_id) DO UPDATE SET secret = excluded.secret, created_at = excluded.created_at
)";
constexpr std::string_view kPruneSql = "DELETE FROM hook_deliveries WHERE seen_at < $1";
// One statement, so that of several instances given the same delivery exactly one inserts.
constexpr std::string_view kSeenSql = R"(
	INSERT INTO hook_deliveries (repo_id, delivery, seen_at) VALUES ($1, $2, $3)
	ON CONFLICT (repo_id, delivery) DO NOTHING
)";
constexpr std::string_view kCapSql = R"(
	DELETE FROM hook_deliveries WHERE repo_id = $1 AND delivery NOT IN (
		SELECT delivery FROM hook_deliveries WHERE repo_id = $1
		ORDER BY seen_at DESC, delivery DESC LIMIT $2)
)";
constexpr std::string_view kForgetSql =
    "DELETE FROM hook_deliveries WHERE repo_id = $1 AND delivery = $2";

}  // namespace

Result<std::optional<std::string>> GetHookSecret(PgDatabase& pg, std::int64_t repo_id) {
  const Arg args[] = {repo_id};
  Result<PgResult> res = pg.pool().Exec(kGetSql, args);
  if (!res) return std::unexpected(res.error());
  if (res->Rows() == 0) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(res->Text(0, 0)));
}

Status InsertHookSecret(PgDatabase& pg, std::int64_t repo_id, std::string_view stored,
                        std::string_view created_at) {
  const Arg args[] = {repo_id, stored, created_at};
  if (Result<PgResult> res = pg.Write(kInsertSql, args); !res) return std::unexpected(res.error());
  return {};
}

Status ReplaceHookSecret(PgDatabase& pg, std::int64_t repo_id, std::string_view stored,
                         std::string_view created_at) {
  const Arg args[] = {repo_id, stored, created_at};
  if (Result<PgResult> res = pg.Write(kReplaceSql, args); !res) return std::unexpected(res.error());
  return {};
}

Result<bool> FirstHookDelivery(PgDatabase& pg, std::int64_t repo_id, std::string_view delivery,
                               std::int64_t now, std::int64_t oldest, std::int64_t kept) {
  const Arg prune[] = {oldest};
  if (Result<PgResult> res = pg.Write(kPruneSql, prune); !res) return std::unexpected(res.error());
  const Arg seen[] = {repo_id, delivery, now};
  Result<PgResult> res = pg.Write(kSeenSql, seen);
  if (!res) return std::unexpected(res.error());
  if (res->Affected() == 0) return false;
  const Arg cap[] = {repo_id, kept};
  if (Result<PgResult> capped = pg.Write(kCapSql, cap); !capped) {
    return std::unexpected(capped.error());
  }
  return true;
}

Status ForgetHookDelivery(PgDatabase& pg, std::int64_t repo_id, std::string_view delivery) {
  const Arg args[] = {repo_id, delivery};
  if (Result<PgResult> res = pg.Write(kForgetSql, args); !res) return std::unexpected(res.error());
  return {};
}

}  // namespace korvane::db::pgstore
