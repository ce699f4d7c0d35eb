#pragma once

// What the SQLite and PostgreSQL bodies of the stores share: reading a record from a row
// through either backend's column scanner, a record's argument list, and what a write's outcome
// means. A scanner reads the columns of one row left to right; each of its methods fills one
// field or fails naming the column.

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/db/postgres/pg.h"
#include "internal/db/records.h"
#include "internal/model/error.h"
#include "internal/model/repo.h"
#include "internal/model/time.h"

namespace korvane::db::rows {

// The columns id, repo_url, status, user_id, type, image_tag, last_error, created_at,
// updated_at, in that order.
template <typename Scanner>
[[nodiscard]] model::Result<model::Repo> ScanRepo(Scanner& scan) {
  model::Repo repo;
  model::Status s;
  if (!(s = scan.Int64(repo.id)) || !(s = scan.Text(repo.repo_url)) ||
      !(s = scan.Text(repo.status)) || !(s = scan.Text(repo.user_id)) ||
      !(s = scan.Text(repo.type)) || !(s = scan.OptionalText(repo.image_tag)) ||
      !(s = scan.OptionalText(repo.last_error)) || !(s = scan.Time(repo.created_at)) ||
      !(s = scan.Time(repo.updated_at))) {
    return std::unexpected(s.error());
  }
  return repo;
}

// The columns id, repo_id, number, kind, state, note, image_tag, error, started_at,
// finished_at, and the log after them when `with_log`. A missing start reads as the zero time.
template <typename Scanner>
[[nodiscard]] model::Result<Deployment> ScanDeployment(Scanner& scan, bool with_log) {
  Deployment d;
  model::Status s;
  std::optional<model::Time> started;
  if (!(s = scan.Int64(d.id)) || !(s = scan.Int64(d.repo_id)) || !(s = scan.Int64(d.number)) ||
      !(s = scan.Text(d.kind)) || !(s = scan.Text(d.state)) || !(s = scan.OptionalText(d.note)) ||
      !(s = scan.OptionalText(d.image_tag)) || !(s = scan.OptionalText(d.error)) ||
      !(s = scan.OptionalTime(started)) || !(s = scan.OptionalTime(d.finished_at)) ||
      (with_log && !(s = scan.OptionalBytes(d.log)))) {
    return std::unexpected(s.error());
  }
  d.started_at = started.value_or(model::Time{});
  return d;
}

// The first of `rows`, or none; a failed query is one of getting the deployment.
[[nodiscard]] inline model::Result<std::optional<Deployment>> FirstDeployment(
    model::Result<std::vector<Deployment>> rows) {
  if (!rows) return std::unexpected(model::Error::Wrap("failed to get deployment", rows.error()));
  if (rows->empty()) return std::optional<Deployment>{};
  return std::optional<Deployment>(std::move(rows->front()));
}

// The repo's written fields (repo_url, status, user_id, type, image_tag, last_error), then
// `tail`. The texts are views: `repo` and every text in `tail` must outlive the list.
template <std::convertible_to<Arg>... Tail>
[[nodiscard]] std::array<Arg, 6 + sizeof...(Tail)> RepoArgs(const model::Repo& repo,
                                                            const Tail&... tail) {
  return {Arg(repo.repo_url), Arg(repo.status),           Arg(repo.user_id),
          Arg(repo.type),     TextOrNull(repo.image_tag), TextOrNull(repo.last_error),
          Arg(tail)...};
}

[[nodiscard]] inline std::int64_t AffectedRows(const ExecResult& res) { return res.rows_affected; }
[[nodiscard]] inline std::int64_t AffectedRows(const PgResult& res) { return res.Affected(); }

// An update of a repo by id: it fails when no row was changed.
template <typename WriteResult>
[[nodiscard]] model::Status RepoUpdated(const model::Result<WriteResult>& res) {
  if (!res) return std::unexpected(model::Error::Wrap("failed to update repo", res.error()));
  if (AffectedRows(*res) == 0) return model::Fail("no rows affected, repo not found");
  return {};
}

// An update of a repo by id and expected status: whether a row was changed.
template <typename WriteResult>
[[nodiscard]] model::Result<bool> RepoUpdatedIf(const model::Result<WriteResult>& res) {
  if (!res) return std::unexpected(model::Error::Wrap("failed to update repo", res.error()));
  return AffectedRows(*res) > 0;
}

// `now` plus `delay` in Unix nanoseconds, held at the largest value instead of wrapping.
[[nodiscard]] inline std::int64_t NanosAfter(model::Time now, std::chrono::nanoseconds delay) {
  std::int64_t at = 0;
  if (__builtin_add_overflow(now.UnixNanos(), delay.count(), &at)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return at;
}

// A status write's notice as the values of the outbox fan-out statement: $1 event, $2 what the
// delivery says of the deployment (0 latest, 1 opening, 2 closing), $3 the opened kind, $4
// the closed state, $5 the event's time (RFC 3339), $6 the time in Unix milliseconds, $7 the
// record's id (0: the row just inserted), $8 its updated_at as written ("": not compared).
// The views point into `notice`, `event_time` and `stamp`, which outlive the write.
[[nodiscard]] inline std::array<Arg, 8> NoticeArgs(const Notice& notice,
                                                   const std::string& event_time,
                                                   const model::Time& at, std::int64_t repo_id,
                                                   std::string_view stamp) {
  return {Arg(notice.event),
          Arg(static_cast<std::int64_t>(notice.deployment)),
          Arg(notice.kind),
          Arg(notice.state),
          Arg(std::string_view(event_time)),
          Arg(at.UnixNanos() / 1'000'000),
          Arg(repo_id),
          Arg(stamp)};
}

}  // namespace korvane::db::rows
