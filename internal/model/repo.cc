#include "internal/model/repo.h"

#include <utility>

#include "internal/model/json.h"
#include "internal/model/redact.h"

namespace korvane::model {
namespace {

void appendOptional(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    json::AppendString(out, *v);
  } else {
    out += "null";
  }
}

}  // namespace

void AppendJSON(std::string& out, const Repo& repo) {
  out += "{\"id\":";
  json::AppendInt(out, repo.id);
  out += ",\"repo_url\":";
  {
    std::string scratch;  // filled only for a URL with a password
    json::AppendString(out, RedactedURL(repo.repo_url, scratch));
  }
  out += ",\"status\":";
  json::AppendString(out, repo.status);
  out += ",\"user_id\":";
  json::AppendString(out, repo.user_id);
  out += ",\"type\":";
  json::AppendString(out, repo.type);
  out += ",\"image_tag\":";
  appendOptional(out, repo.image_tag);
  out += ",\"last_error\":";
  appendOptional(out, repo.last_error);
  // A time's text holds nothing JSON escapes: it goes in between its quotes as is.
  out += ",\"created_at\":\"";
  AppendRFC3339(out, repo.created_at);
  out += "\",\"updated_at\":\"";
  AppendRFC3339(out, repo.updated_at);
  out += "\"}";
}

std::string ToJSON(const Repo& repo) {
  std::string out;
  AppendJSON(out, repo);
  return out;
}

std::string ToJSON(const std::vector<Repo>& repos) {
  if (repos.empty()) return "null";
  std::string out = "[";
  for (std::size_t i = 0; i < repos.size(); ++i) {
    if (i != 0) out += ',';
    AppendJSON(out, repos[i]);
  }
  out += ']';
  return out;
}

std::optional<std::string> NulFieldError(const Repo& repo) {
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"repo_url", &repo.repo_url}, {"user_id", &repo.user_id}, {"type", &repo.type}};
  for (const auto& [name, value] : fields) {
    if (value->find('\0') != std::string::npos) {
      return std::string(name) + " must not contain a NUL byte";
    }
  }
  return std::nullopt;
}

std::string LastURLPiece(std::string_view repo_url) {
  // A URL without a path ends in its authority: a password there never becomes part of the
  // image or app name.
  std::string scratch;
  repo_url = RedactedURL(repo_url, scratch);
  if (repo_url.size() >= 4 && repo_url.ends_with(".git")) repo_url.remove_suffix(4);
  const std::size_t slash = repo_url.rfind('/');
  if (slash != std::string_view::npos) repo_url.remove_prefix(slash + 1);
  return std::string(repo_url);
}

}  // namespace korvane::model
