/*
 * Builds the SQL for preview rows and runs it through the two primitives a backend supplies, query
 * and write. Reads pass through rows, which turns text cells into Preview values; writes pass
 * through changed, which returns the number of rows touched. State changes are guarded in the
 * WHERE clause and not by a read beforehand, so a count of 0 means that the row was missing or no
 * longer in the required state. Claims are kept apart from the status: claimed_by and lease_until
 * have their own statements, and status changes do not check them.
 */
#include "internal/db/preview_rows.h"

#include <fmt/format.h>

#include <utility>

#include "internal/base/int64.h"

namespace korvane::db {

using model::Error;
using model::Result;
using model::Status;

namespace {

// The order is a contract with previewOf, which reads cells by position: id is cell 0, requested
// cell 9, lease_until cell 15. A new column has to be added in both places, along with the
// expected size of 16.
constexpr std::string_view kColumns =
    "id, repo_id, name, ref, commit_hash, status, image_tag, last_error, applied, requested, "
    "note, created_at, updated_at, touched_at, claimed_by, lease_until";

// A gone preview's name is free again: the row is taken over, its id (and so its history)
// kept.
constexpr std::string_view kCreateSql = R"(
	INSERT INTO previews (repo_id, name, ref, status, requested, created_at, updated_at,
		touched_at, lease_until)
	VALUES (?, ?, ?, 'need_to_deploy', 0, ?, ?, ?, 0)
	ON CONFLICT (repo_id, name) DO UPDATE SET ref = excluded.ref, commit_hash = NULL,
		status = 'need_to_deploy', image_tag = NULL, last_error = NULL, applied = NULL,
		requested = 0, note = NULL, created_at = excluded.created_at,
		updated_at = excluded.updated_at, touched_at = excluded.touched_at
	WHERE previews.status = 'deleted' AND previews.applied = 'deleted'
)";

// A compare-and-set: the last placeholder is the status the caller saw, and a row that has moved
// on since is left alone. ref and requested are not written, so a redeploy that arrives during a
// job survives the job's intermediate updates.
constexpr std::string_view kUpdateSql = R"(
	UPDATE previews SET status = ?, commit_hash = ?, image_tag = ?, last_error = ?, applied = ?,
		note = ?, updated_at = ?, touched_at = ?
	WHERE id = ? AND status = ?
)";
// Ends a job. If a redeploy was asked for meanwhile, the given status is dropped: with requested =
// 1 and 'running' passed in, the row ends as 'need_to_deploy' with requested = 0. The CASE still
// sees the 1 because SQL computes the assignments from the old row. The placeholders follow the
// order of kUpdateSql, as both are bound from one array.
constexpr std::string_view kFinishSql = R"(
	UPDATE previews SET status = CASE WHEN requested = 1 THEN 'need_to_deploy' ELSE ? END,
		commit_hash = ?, image_tag = ?, last_error = ?, applied = ?, note = ?, updated_at = ?,
		touched_at = ?, requested = 0
	WHERE id = ? AND status = ?
)";
// Every CASE reads the row as it was before the update.
constexpr std::string_view kRedeploySql = R"(
	UPDATE previews SET ref = CASE WHEN CAST(? AS TEXT) = '' THEN ref ELSE ? END,
		requested = CASE WHEN status = 'deploying' THEN 1 ELSE requested END,
		last_error = CASE WHEN status = 'deploying' THEN last_error ELSE NULL END,
		status = CASE WHEN status = 'deploying' THEN status ELSE 'need_to_deploy' END,
		updated_at = ?, touched_at = ?
	WHERE id = ? AND status <> 'deleted'
)";
// Only records the wish: applied keeps its value, so the preview is not Gone() and its name stays
// taken until applied becomes 'deleted' too. A second teardown matches no row and so keeps the
// first note.
constexpr std::string_view kTearDownSql = R"(
	UPDATE previews SET status = 'deleted', requested = 0, note = ?, updated_at = ?,
		touched_at = ?
	WHERE id = ? AND status <> 'deleted'
)";
// Clears requested as well, so a redeploy recorded during a job cannot bring a stopped preview
// back when that job finishes. touched_at is left as it was.
constexpr std::string_view kStopAllSql = R"(
	UPDATE previews SET status = 'stopped', requested = 0, updated_at = ?
	WHERE repo_id = ? AND status <> 'deleted' AND status <> 'stopped'
)";
constexpr std::string_view kDeleteAllSql = R"(
	UPDATE previews SET status = 'deleted', requested = 0, note = ?, updated_at = ?
	WHERE repo_id = ? AND status <> 'deleted'
)";
// Picks up 'stopped' rows only, so deleted previews stay deleted and those already deploying are
// not disturbed.
constexpr std::string_view kResumeAllSql = R"(
	UPDATE previews SET status = 'need_to_deploy', updated_at = ?, touched_at = ?
	WHERE repo_id = ? AND status = 'stopped'
)";
// Takes a row that is unclaimed, already held by this instance, or whose lease has ended. The test
// and the write are one statement, so two instances cannot both pass the test on the same free
// row. The comparison is strict: a lease until 5000 still holds at 5000 and can be taken over at
// 5001.
constexpr std::string_view kClaimSql = R"(
	UPDATE previews SET claimed_by = ?, lease_until = ?
	WHERE id = ? AND (claimed_by IS NULL OR claimed_by = ? OR lease_until < ?)
)";
// The claimed_by test keeps an instance whose lease ran out from releasing a row that another one
// has claimed since.
constexpr std::string_view kReleaseSql =
    "UPDATE previews SET claimed_by = NULL, lease_until = 0 WHERE id = ? AND claimed_by = ?";
// Has no id: one statement extends every claim of the instance. Rows taken over by another
// instance no longer match.
constexpr std::string_view kRenewSql = "UPDATE previews SET lease_until = ? WHERE claimed_by = ?";
constexpr std::string_view kRecoverSql = R"(
	UPDATE previews SET status = 'need_to_deploy' WHERE status = 'deploying'
)";
// Drops claims whoever holds them and however long their lease still runs, so it must not run
// while another instance is working on previews.
constexpr std::string_view kUnclaimSql = R"(
	UPDATE previews SET claimed_by = NULL, lease_until = 0 WHERE claimed_by IS NOT NULL
)";

// The operation is put into the sentence, so it has to be a verb: "tear down" gives "failed to
// tear down preview".
std::unexpected<Error> fail(std::string_view operation, const Error& cause) {
  return std::unexpected(Error::Wrap(fmt::format("failed to {} preview", operation), cause));
}

// Cells arrive as text. NULL counts as 0, but text that is not an integer is an error, so that a
// damaged value is not mistaken for a real 0.
Result<std::int64_t> intOf(const std::optional<std::string>& cell) {
  if (!cell) return 0;
  auto v = base::ParseInt64(*cell);
  if (!v) return model::Fail(fmt::format("column value {:?} is not an integer", *cell));
  return *v;
}

// Moves the strings out of `row`, which must not be read afterwards. The size check comes first
// because everything below indexes up to 15.
Result<Preview> previewOf(TextRow& row) {
  if (row.size() != 16) return model::Fail("unexpected preview columns");
  Preview p;
  Result<std::int64_t> id = intOf(row[0]);
  Result<std::int64_t> repo = intOf(row[1]);
  Result<std::int64_t> requested = intOf(row[9]);
  Result<std::int64_t> touched = intOf(row[13]);
  Result<std::int64_t> lease = intOf(row[15]);
  // All five numbers are checked here, before any is dereferenced below; a new integer column
  // belongs in this list too.
  for (const auto* r : {&id, &repo, &requested, &touched, &lease}) {
    if (!*r) return std::unexpected(r->error());
  }
  p.id = *id;
  p.repo_id = *repo;
  // Plain string fields turn NULL into "", while the optional fields are moved as they are, so
  // that NULL stays distinct from empty text.
  p.name = std::move(row[2]).value_or("");
  p.ref = std::move(row[3]).value_or("");
  p.commit = std::move(row[4]);
  p.status = std::move(row[5]).value_or("");
  p.image_tag = std::move(row[6]);
  p.last_error = std::move(row[7]);
  p.applied = std::move(row[8]);
  p.requested = *requested != 0;
  p.note = std::move(row[10]);
  p.created_at = std::move(row[11]).value_or("");
  p.updated_at = std::move(row[12]).value_or("");
  p.touched_at = *touched;
  p.claimed_by = std::move(row[14]);
  p.lease_until = *lease;
  return p;
}

}  // namespace

// One unreadable row fails the whole read instead of being left out, so callers do not work on a
// partial list.
Result<std::vector<Preview>> RowPreviewStore::rows(std::string_view operation, std::string_view sql,
                                                   std::span<const Arg> args) const {
  Result<std::vector<TextRow>> read = query(sql, args);
  if (!read) return fail(operation, read.error());
  std::vector<Preview> out;
  out.reserve(read->size());
  for (TextRow& row : *read) {
    Result<Preview> p = previewOf(row);
    if (!p) return fail(operation, p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

Result<std::int64_t> RowPreviewStore::changed(std::string_view operation, std::string_view sql,
                                              std::span<const Arg> args) const {
  Result<std::int64_t> n = write(sql, args);
  if (!n) return fail(operation, n.error());
  return *n;
}

// Inserts a preview or takes over the row of a gone one with the same name. On success `p` is
// replaced by the stored row; on failure it is unchanged.
Status RowPreviewStore::Create(Preview& p, model::Time now) const {
  const std::string stamp = model::FormatStored(now);
  const Arg args[] = {p.repo_id,
                      std::string_view(p.name),
                      std::string_view(p.ref),
                      std::string_view(stamp),
                      std::string_view(stamp),
                      now.unix_seconds};
  Result<std::int64_t> n = changed("create", kCreateSql, args);
  if (!n) return std::unexpected(n.error());
  // No row changed means the name exists and the upsert's WHERE refused it, because that preview
  // is not gone yet.
  if (*n == 0) return model::Fail(model::ErrorKind::kConflict, "preview name is taken");
  // The write returns only a count, so the row is read back by its unique pair of repository and
  // name to learn its id, which is new or, after a takeover, the old one.
  Result<std::optional<Preview>> row = Get(p.repo_id, p.name);
  if (!row) return std::unexpected(row.error());
  if (!*row) return model::Fail("failed to create preview: the row is gone");
  p = std::move(**row);
  return {};
}

Result<std::optional<Preview>> RowPreviewStore::Get(std::int64_t repo_id,
                                                    std::string_view name) const {
  const std::string sql =
      fmt::format("SELECT {} FROM previews WHERE repo_id = ? AND name = ?", kColumns);
  const Arg args[] = {repo_id, name};
  Result<std::vector<Preview>> read = rows("get", sql, args);
  if (!read) return std::unexpected(read.error());
  if (read->empty()) return std::optional<Preview>{};
  return std::optional<Preview>(std::move(read->front()));
}

// Expects the row id, which is positive; a job's or event's negative key has to go through
// PreviewIdOfKey first.
Result<std::optional<Preview>> RowPreviewStore::GetById(std::int64_t id) const {
  const std::string sql = fmt::format("SELECT {} FROM previews WHERE id = ?", kColumns);
  const Arg args[] = {id};
  Result<std::vector<Preview>> read = rows("get", sql, args);
  if (!read) return std::unexpected(read.error());
  if (read->empty()) return std::optional<Preview>{};
  return std::optional<Preview>(std::move(read->front()));
}

// Does not filter on status, so gone previews are listed too.
Result<std::vector<Preview>> RowPreviewStore::List(std::int64_t repo_id) const {
  const std::string sql =
      fmt::format("SELECT {} FROM previews WHERE repo_id = ? ORDER BY name", kColumns);
  const Arg args[] = {repo_id};
  return rows("list", sql, args);
}

// Includes previews marked deleted that the cluster may still hold. The IS NOT NULL test is
// needed: with status 'deleted' and applied NULL, the equality alone would yield NULL, NOT NULL is
// NULL again, and the row would be missed. With the test the bracket is false and the row is kept.
Result<std::vector<Preview>> RowPreviewStore::Live() const {
  const std::string sql = fmt::format(
      "SELECT {} FROM previews WHERE NOT (status = 'deleted' AND applied IS NOT NULL AND "
      "applied = 'deleted') ORDER BY id",
      kColumns);
  return rows("list", sql, {});
}

// Calls query directly, since rows expects all the preview columns. Its condition has to stay the
// same as in Live, or the count and the list disagree.
Result<std::int64_t> RowPreviewStore::CountLive(std::int64_t repo_id) const {
  const Arg args[] = {repo_id};
  Result<std::vector<TextRow>> read = query(
      "SELECT COUNT(*) FROM previews WHERE repo_id = ? AND NOT (status = 'deleted' AND "
      "applied IS NOT NULL AND applied = 'deleted')",
      args);
  if (!read) return fail("count", read.error());
  if (read->empty() || read->front().empty()) return 0;
  Result<std::int64_t> n = intOf(read->front().front());
  if (!n) return fail("count", n.error());
  return *n;
}

// Stores p.status only if the row still has `expected`; false means that it changed or is gone,
// and nothing was written. `finish` picks the statement that honours a waiting redeploy, so the
// status stored may differ from p.status.
Result<bool> RowPreviewStore::UpdateIfStatus(const Preview& p, std::string_view expected,
                                             model::Time now, bool finish) const {
  const std::string stamp = model::FormatStored(now);
  const Arg args[] = {std::string_view(p.status),
                      TextOrNull(p.commit),
                      TextOrNull(p.image_tag),
                      TextOrNull(p.last_error),
                      TextOrNull(p.applied),
                      TextOrNull(p.note),
                      std::string_view(stamp),
                      now.unix_seconds,
                      p.id,
                      expected};
  Result<std::int64_t> n = changed("update", finish ? kFinishSql : kUpdateSql, args);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

// An empty ref keeps the current one. While a job runs, the status stays 'deploying' and only
// requested is set, to be picked up by the finishing update; otherwise the row goes straight to
// 'need_to_deploy'. False means that the row is missing or deleted.
Result<bool> RowPreviewStore::Redeploy(std::int64_t id, std::string_view ref,
                                       model::Time now) const {
  const std::string stamp = model::FormatStored(now);
  // ref is bound twice, once for the empty test and once as the new value.
  const Arg args[] = {ref, ref, std::string_view(stamp), now.unix_seconds, id};
  Result<std::int64_t> n = changed("redeploy", kRedeploySql, args);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

Result<bool> RowPreviewStore::TearDown(std::int64_t id, const std::optional<std::string>& note,
                                       model::Time now) const {
  const std::string stamp = model::FormatStored(now);
  const Arg args[] = {TextOrNull(note), std::string_view(stamp), now.unix_seconds, id};
  Result<std::int64_t> n = changed("tear down", kTearDownSql, args);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

// Brings a repository's previews in line with its status. Any status other than "stopped" and
// "deleted" leads to the resume statement, which changes nothing if no preview is stopped. The
// note is used for "deleted" only.
Result<std::int64_t> RowPreviewStore::FollowParent(std::int64_t repo_id, std::string_view status,
                                                   const std::optional<std::string>& note,
                                                   model::Time now) const {
  const std::string stamp = model::FormatStored(now);
  if (status == "stopped") {
    const Arg args[] = {std::string_view(stamp), repo_id};
    return changed("stop", kStopAllSql, args);
  }
  if (status == "deleted") {
    const Arg args[] = {TextOrNull(note), std::string_view(stamp), repo_id};
    return changed("tear down", kDeleteAllSql, args);
  }
  const Arg args[] = {std::string_view(stamp), now.unix_seconds, repo_id};
  return changed("resume", kResumeAllSql, args);
}

// False means that another instance holds a running lease or the row does not exist. Times are in
// milliseconds, unlike touched_at, and now_ms is compared with the stored lease_until, so
// instances need clocks that roughly agree.
Result<bool> RowPreviewStore::Claim(std::int64_t id, std::string_view instance, std::int64_t now_ms,
                                    std::int64_t until_ms, ClaimCaps /*caps*/) const {
  const Arg args[] = {instance, until_ms, id, instance, now_ms};
  Result<std::int64_t> n = changed("claim", kClaimSql, args);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

// Succeeds even if no row matched, so releasing twice or after losing the claim is not an error.
Status RowPreviewStore::Release(std::int64_t id, std::string_view instance) const {
  const Arg args[] = {id, instance};
  if (Result<std::int64_t> n = changed("release", kReleaseSql, args); !n) {
    return std::unexpected(n.error());
  }
  return {};
}

// The count is dropped: success does not prove that the instance still holds a given claim.
Status RowPreviewStore::Renew(std::string_view instance, std::int64_t until_ms) const {
  const Arg args[] = {until_ms, instance};
  if (Result<std::int64_t> n = changed("renew", kRenewSql, args); !n) {
    return std::unexpected(n.error());
  }
  return {};
}

// Two separate writes: first interrupted jobs are queued again, then the claims are cleared. Only
// the first count is returned, so it tells how many deployments were interrupted, not how many
// claims were dropped.
Result<std::int64_t> RowPreviewStore::RecoverInterrupted() const {
  Result<std::int64_t> n = changed("recover", kRecoverSql, {});
  if (!n) return std::unexpected(n.error());
  if (Result<std::int64_t> m = changed("recover", kUnclaimSql, {}); !m) {
    return std::unexpected(m.error());
  }
  return *n;
}

}  // namespace korvane::db
