/*
 * Keeps one hook secret per repository and remembers which deliveries have been seen, in two
 * PostgreSQL tables. The SQL steps are private overrides, so they are reached through the
 * SealingHookStore base and not called on PgHookStore directly. Reading a secret goes straight to
 * the pool, while changes go through PgDatabase::Write. Database errors are handed back unchanged.
 */
#include <fmt/format.h>

#include <string>

#include "internal/db/hook_secrets.h"
#include "internal/db/postgres/database.h"

namespace korvane::db {

using model::Result;
using model::Status;

namespace {

constexpr std::string_view kGetSql = "SELECT secret FROM hook_secrets WHERE repo_id = $1";
// An existing secret wins: a second insert for the same repository changes nothing and
// insertSecret still reports success, so only a read afterwards tells which secret is stored.
constexpr std::string_view kInsertSql = R"(
	INSERT INTO hook_secrets (repo_id, secret, created_at) VALUES ($1, $2, $3)
	ON CONFLICT (repo_id) DO NOTHING
)";
constexpr std::string_view kReplaceSql = R"(
	INSERT INTO hook_secrets (repo_id, secret, created_at) VALUES ($1, $2, $3)
	ON CONFLICT (repo_id) DO UPDATE SET secret = excluded.secret, created_at = excluded.created_at
)";
// Covers all repositories at once, and a row seen exactly at the cutoff stays.
constexpr std::string_view kPruneSql = "DELETE FROM hook_deliveries WHERE seen_at < $1";
// One statement, so that of several instances given the same delivery exactly one inserts.
constexpr std::string_view kSeenSql = R"(
	INSERT INTO hook_deliveries (repo_id, delivery, seen_at) VALUES ($1, $2, $3)
	ON CONFLICT (repo_id, delivery) DO NOTHING
)";
// Keeps the newest $2 rows of one repository. With a limit of 2 and rows seen at 5, 7 and 9, the
// row from 5 goes. Ordering by delivery as well decides which rows stay when several share a
// seen_at.
constexpr std::string_view kCapSql = R"(
	DELETE FROM hook_deliveries WHERE repo_id = $1 AND delivery NOT IN (
		SELECT delivery FROM hook_deliveries WHERE repo_id = $1
		ORDER BY seen_at DESC, delivery DESC LIMIT $2)
)";
constexpr std::string_view kForgetSql =
    "DELETE FROM hook_deliveries WHERE repo_id = $1 AND delivery = $2";

}  // namespace

class PgHookStore final : public SealingHookStore {
 public:
  PgHookStore(PgDatabase& pg, std::int64_t kept) : SealingHookStore(kept), pg_(pg) {}

 private:
  Result<std::optional<std::string>> readSecret(std::int64_t repo_id) const override;
  Status insertSecret(std::int64_t repo_id, std::string_view stored,
                      std::string_view created_at) const override;
  Status replaceSecret(std::int64_t repo_id, std::string_view stored,
                       std::string_view created_at) const override;
  Result<bool> recordDelivery(std::int64_t repo_id, std::string_view key, std::int64_t now,
                              std::int64_t oldest, std::int64_t kept) const override;
  Status forgetDelivery(std::int64_t repo_id, std::string_view key) const override;

  // Held by reference and not owned, so the database must outlive the store.
  PgDatabase& pg_;
};

Result<std::optional<std::string>> PgHookStore::readSecret(std::int64_t repo_id) const {
  const Arg args[] = {repo_id};
  Result<PgResult> res = pg_.pool().Exec(kGetSql, args);
  if (!res) return std::unexpected(res.error());
  // A repository without a secret is an empty optional, not an error.
  if (res->Rows() == 0) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(res->Text(0, 0)));
}

Status PgHookStore::insertSecret(std::int64_t repo_id, std::string_view stored,
                                 std::string_view created_at) const {
  const Arg args[] = {repo_id, stored, created_at};
  if (Result<PgResult> res = pg_.Write(kInsertSql, args); !res) return std::unexpected(res.error());
  return {};
}

Status PgHookStore::replaceSecret(std::int64_t repo_id, std::string_view stored,
                                  std::string_view created_at) const {
  const Arg args[] = {repo_id, stored, created_at};
  if (Result<PgResult> res = pg_.Write(kReplaceSql, args); !res)
    return std::unexpected(res.error());
  return {};
}

// Returns true when the key is new for this repository. Expired rows go first, so a key seen
// before oldest counts as new again: with oldest 100, a row from 99 is deleted and the same key is
// then accepted.
Result<bool> PgHookStore::recordDelivery(std::int64_t repo_id, std::string_view key,
                                         std::int64_t now, std::int64_t oldest,
                                         std::int64_t kept) const {
  const Arg prune[] = {oldest};
  if (Result<PgResult> res = pg_.Write(kPruneSql, prune); !res) return std::unexpected(res.error());
  const Arg seen[] = {repo_id, key, now};
  Result<PgResult> res = pg_.Write(kSeenSql, seen);
  if (!res) return std::unexpected(res.error());
  // No affected row means the conflict clause found the key already present. Nothing was added, so
  // the cap needs no check.
  if (res->Affected() == 0) return false;
  const Arg cap[] = {repo_id, kept};
  if (Result<PgResult> capped = pg_.Write(kCapSql, cap); !capped) {
    return std::unexpected(capped.error());
  }
  return true;
}

// After this, recordDelivery accepts the same key as new. Forgetting a key that isn't stored
// succeeds too.
Status PgHookStore::forgetDelivery(std::int64_t repo_id, std::string_view key) const {
  const Arg args[] = {repo_id, key};
  if (Result<PgResult> res = pg_.Write(kForgetSql, args); !res) return std::unexpected(res.error());
  return {};
}

std::unique_ptr<HookStore> NewPgHookStore(PgDatabase& pg, std::int64_t kept) {
  return std::make_unique<PgHookStore>(pg, kept);
}

}  // namespace korvane::db
