/*
 * Builds the settings' JSON text by appending to one string, so the literals here fix the key
 * order and the punctuation. Free text goes through json::AppendString, which escapes it.
 */
#include "internal/model/app_settings.h"

#include "internal/model/json.h"

namespace korvane::model {
namespace {

void appendPair(std::string& out, std::string_view cpu, std::string_view memory) {
  out += "{\"cpu\":";
  json::AppendString(out, cpu);
  out += ",\"memory\":";
  json::AppendString(out, memory);
  out += '}';
}

void appendHealth(std::string& out, const HealthCheck& health, std::int64_t app_port) {
  out += "{\"path\":";
  json::AppendString(out, health.path);
  out += ",\"port\":";
  // A port set on the check wins; without one, an app_port of 8080 is written as "port":8080.
  json::AppendInt(out, health.port.value_or(app_port));
  out += ",\"initial_delay\":";
  json::AppendInt(out, health.initial_delay);
  out += ",\"period\":";
  json::AppendInt(out, health.period);
  out += ",\"timeout\":";
  json::AppendInt(out, health.timeout);
  out += ",\"failure_threshold\":";
  json::AppendInt(out, health.failure_threshold);
  out += '}';
}

}  // namespace

std::string ToJSON(const AppSettings& settings, std::int64_t app_port) {
  std::string out = "{\"replicas\":";
  json::AppendInt(out, settings.replicas);
  out += ",\"resources\":{\"requests\":";
  appendPair(out, settings.resources.cpu_request, settings.resources.memory_request);
  out += ",\"limits\":";
  appendPair(out, settings.resources.cpu_limit, settings.resources.memory_limit);
  // appendPair has closed the limits object, so the first brace here closes resources.
  out += "},\"health\":";
  if (settings.health) {
    appendHealth(out, *settings.health, app_port);
  } else {
    out += "null";
  }
  out += ",\"domains\":[";
  for (std::size_t i = 0; i < settings.domains.size(); ++i) {
    // The comma goes before each domain except the first, so an empty list gives [] and two
    // domains give ["a","b"].
    if (i > 0) out += ',';
    json::AppendString(out, settings.domains[i]);
  }
  out += "],\"tls\":";
  out += settings.tls ? "true" : "false";
  out += '}';
  return out;
}

}  // namespace korvane::model
