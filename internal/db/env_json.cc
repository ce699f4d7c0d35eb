#include "internal/db/env_json.h"

#include "internal/model/json.h"

namespace korvane::db {

std::string EnvSetsJSON(std::span<const EnvRow> set) {
  std::string out = "[";
  for (const EnvRow& row : set) {
    if (out.size() > 1) out += ',';
    out += '[';
    model::json::AppendString(out, row.name);
    out += row.secret ? ",1," : ",0,";
    model::json::AppendString(out, row.value);
    out += ']';
  }
  out += ']';
  return out;
}

std::string EnvNamesJSON(std::span<const std::string> names) {
  std::string out = "[";
  for (const std::string& name : names) {
    if (out.size() > 1) out += ',';
    model::json::AppendString(out, name);
  }
  out += ']';
  return out;
}

std::string ResealJSON(std::span<const ResealedSecret> rows) {
  std::string out = "[";
  for (const ResealedSecret& row : rows) {
    if (out.size() > 1) out += ',';
    out += '[';
    model::json::AppendInt(out, row.repo_id);
    out += ',';
    model::json::AppendString(out, row.name);
    out += ',';
    model::json::AppendString(out, row.old_value);
    out += ',';
    model::json::AppendString(out, row.value);
    out += ']';
  }
  out += ']';
  return out;
}

}  // namespace korvane::db
