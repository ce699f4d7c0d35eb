#include <variant>

#include "internal/db/hook_secrets.h"
#include "internal/db/sqlite/database.h"
#include "internal/db/sqlite/statement.h"

namespace korvane::db {

using model::Error;
using model::Result;
using model::Status;

namespace {

constexpr std::string_view kGetSql = "SELECT secret FROM hook_secrets WHERE repo_id = ?";
constexpr std::string_view kInsertSql =
    "INSERT OR IGNORE INTO hook_secrets (repo_id, secret, created_at) VALUES (?, ?, ?)";
constexpr std::string_view kReplaceSql =
    "INSERT OR REPLACE INTO hook_secrets (repo_id, secret, created_at) VALUES (?, ?, ?)";
constexpr std::string_view kPruneSql = "DELETE FROM hook_deliveries WHERE seen_at < ?";
constexpr std::string_view kSeenSql =
    "INSERT OR IGNORE INTO hook_deliveries (repo_id, delivery, seen_at) VALUES (?, ?, ?)";
constexpr std::string_view kCapSql = R"(
	DELETE FROM hook_deliveries WHERE repo_id = ? AND delivery NOT IN (
		SELECT delivery FROM hook_deliveries WHERE repo_id = ?
		ORDER BY seen_at DESC, delivery DESC LIMIT ?)
)";
constexpr std::string_view kForgetSql =
    "DELETE FROM hook_deliveries WHERE repo_id = ? AND delivery = ?";

}  // namespace

class SqliteHookStore final : public SealingHookStore {
 public:
  SqliteHookStore(SqliteDatabase& db, std::int64_t kept) : SealingHookStore(kept), db_(&db) {}

 private:
  Result<std::optional<std::string>> readSecret(std::int64_t repo_id) const override;
  Status insertSecret(std::int64_t repo_id, std::string_view stored,
                      std::string_view created_at) const override;
  Status replaceSecret(std::int64_t repo_id, std::string_view stored,
                       std::string_view created_at) const override;
  Result<bool> recordDelivery(std::int64_t repo_id, std::string_view key, std::int64_t now,
                              std::int64_t oldest, std::int64_t kept) const override;
  Status forgetDelivery(std::int64_t repo_id, std::string_view key) const override;

  SqliteDatabase* db_;
};

Result<std::optional<std::string>> SqliteHookStore::readSecret(std::int64_t repo_id) const {
  Result<Statement> stmt = db_->Prepare(kGetSql);
  if (!stmt) return std::unexpected(stmt.error());
  if (Status s = stmt->BindInt64(1, repo_id); !s) return std::unexpected(s.error());
  Result<bool> more = stmt->Step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<std::string>{};
  Result<Value> v = stmt->Column(0);
  if (!v) return std::unexpected(v.error());
  const auto* text = std::get_if<std::string>(&*v);
  return std::optional<std::string>(text != nullptr ? *text : std::string());
}

Status SqliteHookStore::insertSecret(std::int64_t repo_id, std::string_view stored,
                                     std::string_view created_at) const {
  const Arg args[] = {repo_id, stored, created_at};
  if (Result<ExecResult> res = db_->Exec(kInsertSql, args); !res) {
    return std::unexpected(res.error());
  }
  return {};
}

Status SqliteHookStore::replaceSecret(std::int64_t repo_id, std::string_view stored,
                                      std::string_view created_at) const {
  const Arg args[] = {repo_id, stored, created_at};
  if (Result<ExecResult> res = db_->Exec(kReplaceSql, args); !res) {
    return std::unexpected(res.error());
  }
  return {};
}

Result<bool> SqliteHookStore::recordDelivery(std::int64_t repo_id, std::string_view key,
                                             std::int64_t now, std::int64_t oldest,
                                             std::int64_t kept) const {
  const Arg prune[] = {oldest};
  if (Result<ExecResult> res = db_->Exec(kPruneSql, prune); !res) {
    return std::unexpected(res.error());
  }
  const Arg seen[] = {repo_id, key, now};
  Result<ExecResult> res = db_->Exec(kSeenSql, seen);
  if (!res) return std::unexpected(res.error());
  if (res->rows_affected == 0) return false;
  const Arg cap[] = {repo_id, repo_id, kept};
  if (Result<ExecResult> capped = db_->Exec(kCapSql, cap); !capped) {
    return std::unexpected(capped.error());
  }
  return true;
}

Status SqliteHookStore::forgetDelivery(std::int64_t repo_id, std::string_view key) const {
  const Arg args[] = {repo_id, key};
  if (Result<ExecResult> res = db_->Exec(kForgetSql, args); !res) {
    return std::unexpected(res.error());
  }
  return {};
}

std::unique_ptr<HookStore> NewSqliteHookStore(SqliteDatabase& db, std::int64_t kept) {
  return std::make_unique<SqliteHookStore>(db, kept);
}

}  // namespace korvane::db
