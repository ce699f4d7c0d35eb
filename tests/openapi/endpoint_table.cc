// Prints the server's endpoint table as JSON, one object per row in table order, for the
// reply checker (check_replies.mjs): a build-time tool, not installed.
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/api/endpoint.h"
#include "internal/model/json.h"

namespace {

using korvane::api::Endpoint;
using korvane::api::Gate;
using korvane::api::Stream;
using korvane::auth::Guard;

std::string_view guardName(Guard guard) {
  switch (guard) {
    case Guard::kOpen:
      return "open";
    case Guard::kOpenPath:
      return "open_path";
    case Guard::kRead:
      return "read";
    case Guard::kAdmin:
      return "admin";
  }
  return "admin";
}

std::string_view streamName(Stream stream) {
  switch (stream) {
    case Stream::kNone:
      return "";
    case Stream::kBus:
      return "bus";
    case Stream::kEvents:
      return "events";
    case Stream::kRepoLog:
      return "repo_log";
    case Stream::kPreviewLog:
      return "preview_log";
  }
  return "";
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += ',';
  korvane::model::json::AppendString(out, name);
  out += ':';
  korvane::model::json::AppendString(out, value);
}

}  // namespace

int main() {
  std::string out = "[";
  for (const Endpoint& row : korvane::api::Endpoints()) {
    if (out.size() > 1) out += ",\n";
    out += "{\"method\":";
    korvane::model::json::AppendString(out, row.method);
    appendField(out, "pattern", row.pattern);
    appendField(out, "access", guardName(row.access));
    out += ",\"tenant_scoped\":";
    out += row.tenant_scoped ? "true" : "false";
    appendField(out, "stream", streamName(row.stream));
    appendField(out, "gate", row.gate == Gate::kDeployActions ? "deploy_actions" : "");
    out += '}';
  }
  out += "]\n";
  return std::fputs(out.c_str(), stdout) < 0 ? 1 : 0;
}
