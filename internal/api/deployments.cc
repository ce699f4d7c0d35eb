#include "internal/api/deployments.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/record_read.h"
#include "internal/api/services.h"
#include "internal/model/json.h"
#include "internal/model/time.h"

namespace korvane::api {
namespace {

void appendTextOrNull(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    model::json::AppendString(out, *text);
  } else {
    out += "null";
  }
}

void appendTime(std::string& out, const model::Time& t) {
  model::json::AppendString(out, model::FormatRFC3339(t));
}

void appendDeployment(std::string& out, const db::Deployment& d,
                      const db::DeploymentCommit* commit) {
  out += "{\"number\":";
  model::json::AppendInt(out, d.number);
  out += ",\"kind\":";
  model::json::AppendString(out, d.kind);
  out += ",\"state\":";
  model::json::AppendString(out, d.state);
  out += ",\"note\":";
  appendTextOrNull(out, d.note);
  out += ",\"image_tag\":";
  appendTextOrNull(out, d.image_tag);
  out += ",\"error\":";
  appendTextOrNull(out, d.error);
  out += ",\"started_at\":";
  appendTime(out, d.started_at);
  out += ",\"finished_at\":";
  if (d.finished_at) {
    appendTime(out, *d.finished_at);
  } else {
    out += "null";
  }
  // The commit the row's clone checked out (a rollback: the one it brings back), where one was
  // recorded (not for a job that stopped before its clone or a row older than the recording).
  if (commit != nullptr) {
    out += ",\"commit\":";
    model::json::AppendString(out, commit->hash);
    out += ",\"subject\":";
    model::json::AppendString(out, commit->subject);
  }
  out += '}';
}

// The log of a row: as stored, or for a running row the lines the job has so far. The
// in-memory job counts only when it began after the row opened (the row opens just before
// the job's first event); without it, what the job's instance saved into the row so far.
std::string logOf(const Services& services, const db::Deployment& d) {
  if (d.state != db::kDeploymentRunning || services.job_log == nullptr) {
    return d.log.value_or("");
  }
  std::optional<worker::JobText> job = services.job_log->Job(d.repo_id);
  if (!job || job->started_at.UnixNanos() < d.started_at.UnixNanos()) return d.log.value_or("");
  return std::move(job->text);
}

// The reply of GET /api/repos/{id} when the record cannot be read (404 when it is missing), or
// its 404 when the record belongs to another user than the one the caller's token is bound to;
// nothing when the caller may see it.
std::optional<Reply> unseenRecord(const Services& services, const Call& call) {
  model::Result<model::Repo> repo = services.repos.Get(call.id);
  if (!repo) return RecordReadFailed(services, repo.error());
  if (call.user && repo->user_id != *call.user) {
    return PlainError("failed to get repo: sql: no rows in result set", 404);
  }
  return std::nullopt;
}

}  // namespace

Reply listDeployments(const Services& services, const Call& call) {
  if (std::optional<Reply> missing = unseenRecord(services, call)) return std::move(*missing);
  return listDeploymentRows(services, call);
}

Reply listDeploymentRows(const Services& services, const Call& call) {
  model::Result<std::vector<db::Deployment>> rows = services.deployments.List(call.id);
  if (!rows) return PlainError(rows.error().message, 500);
  // Both lists are newest first. A commit that cannot be read leaves the history as it is.
  model::Result<std::vector<db::DeploymentCommit>> commits = services.commits.List(call.id);
  std::size_t next = 0;
  std::string out = "[";
  for (const db::Deployment& d : *rows) {
    if (out.size() > 1) out += ',';
    const db::DeploymentCommit* commit = nullptr;
    if (commits) {
      while (next < commits->size() && (*commits)[next].number > d.number) ++next;
      if (next < commits->size() && (*commits)[next].number == d.number) commit = &(*commits)[next];
    }
    appendDeployment(out, d, commit);
  }
  out += ']';
  return JSONReply(out);
}

Reply getDeploymentLog(const Services& services, const Call& call) {
  if (std::optional<Reply> missing = unseenRecord(services, call)) return std::move(*missing);
  return getDeploymentRowLog(services, call);
}

Reply getDeploymentRowLog(const Services& services, const Call& call) {
  if (!call.latest && call.number <= 0) return PlainError("deployment not found", 404);
  model::Result<std::optional<db::Deployment>> row =
      call.latest ? services.deployments.Latest(call.id)
                  : services.deployments.Get(call.id, call.number);
  if (!row) return PlainError(row.error().message, 500);
  if (!row->has_value()) return PlainError("deployment not found", 404);
  // The bytes as the commands wrote them; nosniff, since they are not ours.
  return Reply{.status = 200,
               .headers = {{"Content-Type", "text/plain; charset=utf-8"},
                           {"X-Content-Type-Options", "nosniff"}},
               .body = logOf(services, **row)};
}

}  // namespace korvane::api
