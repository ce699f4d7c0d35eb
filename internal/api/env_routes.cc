/*
 * Serves the reads and changes of one app's environment variables. The two handlers that store
 * values decode the request into Wanted entries and share change(), which checks the totals, seals
 * the secrets, writes through services.env, announces the names and reads the list back. Deletion
 * skips change() and announces for itself. Names and values in a body are checked before the
 * record is loaded, so a malformed request is refused whatever the state of the app. Nothing is
 * kept between calls: all state is reached through Services.
 */
#include "internal/api/env_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/record_read.h"
#include "internal/appenv/keyring.h"
#include "internal/appenv/rules.h"
#include "internal/events/event.h"
#include "internal/model/json.h"
#include "internal/model/time.h"

namespace korvane::api {
namespace {

namespace json = boost::json;

// How long "env_updated" may wait for room in the streams' feed.
constexpr std::chrono::milliseconds kEventWait{1000};

// One variable as a request asks for it.
struct Wanted {
  std::string name;
  std::string value;
  // Stays false when the request leaves it out, even when the name now holds a secret: a PUT of
  // {"value":"x"} over a secret hands the store a plain row.
  bool secret = false;
};

Reply refused(std::string message) { return PlainError(message, 400); }

// The record `call` names (another user's looks missing), or the reply that says why not.
std::optional<Reply> findRecord(const Services& services, const Call& call, model::Repo& out) {
  model::Result<model::Repo> repo = services.repos.Get(call.id);
  if (!repo) return RecordReadFailed(services, repo.error());
  // A call without a user skips the ownership test. For a foreign record the status is 404 and not
  // 403, so the reply does not confirm that the id exists.
  if (call.user && repo->user_id != *call.user) {
    return PlainError("failed to get repo: sql: no rows in result set", 404);
  }
  // The caller's record is written on success only; after a reply it still holds its defaults.
  out = std::move(*repo);
  return std::nullopt;
}

// A change needs a record that still exists in the cluster's sense.
std::optional<Reply> findChangeable(const Services& services, const Call& call, model::Repo& out) {
  // Ownership is settled before the status, so another user's deleted record answers 404 and not
  // the 409 that would reveal it.
  if (std::optional<Reply> missing = findRecord(services, call, out)) return missing;
  if (out.status == model::kStatusDeleted) return PlainError("repository is deleted", 409);
  return std::nullopt;
}

void appendEntry(std::string& out, const db::EnvRow& row) {
  out += "{\"name\":";
  model::json::AppendString(out, row.name);
  out += row.secret ? ",\"secret\":true,\"value\":" : ",\"secret\":false,\"value\":";
  if (row.secret) {
    // For a secret, row.value holds the sealed text, and even that stays out of the reply. Single
    // entries and whole lists both pass through here, so this branch is what hides secrets in
    // both.
    out += "null";
  } else {
    model::json::AppendString(out, row.value);
  }
  out += ",\"updated_at\":";
  model::json::AppendString(out, model::FormatRFC3339(model::ParseStoredTime(row.updated_at)));
  out += '}';
}

std::string listJSON(const std::vector<db::EnvRow>& rows) {
  std::string out = "[";
  for (const db::EnvRow& row : rows) {
    // The opening bracket alone is one byte, so a longer text means that an entry came before. No
    // rows give "[]".
    if (out.size() > 1) out += ',';
    appendEntry(out, row);
  }
  out += ']';
  return out;
}

// One variable's {"value", "secret"}; a refusal naming it otherwise.
std::optional<std::string> decodeWanted(const json::value& v, Wanted& out) {
  // The name may be unchecked at this point: a PATCH takes it from the body and NameRefusal runs
  // only at the end. Hence messages use the quoted form.
  const std::string quoted = appenv::QuotedName(out.name);
  const json::object* object = v.if_object();
  if (object == nullptr) {
    return fmt::format("variable {}: give an object {{\"value\": ..., \"secret\": ...}}", quoted);
  }
  for (const auto& [key, field] : *object) {
    if (key == "value") {
      const json::string* text = field.if_string();
      if (text == nullptr) return fmt::format("variable {}: the value must be a string", quoted);
      out.value.assign(text->data(), text->size());
    } else if (key == "secret") {
      // A null "secret" counts as left out, whereas a null "value" is refused above as not being a
      // string.
      if (field.is_null()) continue;
      const bool* flag = field.if_bool();
      if (flag == nullptr) {
        return fmt::format("variable {}: secret must be true or false", quoted);
      }
      out.secret = *flag;
    } else {
      return fmt::format("variable {}: unknown field {}", quoted,
                         model::json::Quote(std::string_view(key.data(), key.size())));
    }
  }
  // An empty string passes this test, since only the presence of the field counts; its content is
  // left to ValueRefusal.
  if (!object->contains("value")) return fmt::format("variable {}: the value is missing", quoted);
  if (std::optional<std::string> bad = appenv::NameRefusal(out.name)) return bad;
  // An empty result is the success case for the caller: no refusal, and the variable is filled in.
  return appenv::ValueRefusal(out.name, out.value);
}

model::Result<json::value> parseBody(std::string_view body) {
  boost::system::error_code ec;
  // The overload with an error code reports bad JSON without throwing, so it becomes a 400 in the
  // handlers. An empty body is such an error too.
  json::value v = json::parse(body, ec);
  if (ec) return model::Fail(fmt::format("invalid JSON body: {}", ec.message()));
  return v;
}

std::size_t storedBytes(const db::EnvRow& row) {
  // A secret's stored text is sealed, so its own length is not what counts; checkTotals sizes new
  // values by their plain text.
  return row.name.size() + (row.secret ? appenv::SealedSize(row.value) : row.value.size());
}

// What the app holds once `set` and `unset` are applied to `rows`: at most kMaxVariables and
// kMaxAppBytes, else a refusal naming a variable the change adds or grows.
std::optional<std::string> checkTotals(const std::vector<db::EnvRow>& rows,
                                       const std::vector<Wanted>& set,
                                       const std::vector<std::string>& unset) {
  // Keyed by name, so a replacement overwrites its old size and is not counted twice. With 500
  // variables stored, setting one of them leaves 500, while a new one makes 501.
  std::map<std::string, std::size_t, std::less<>> sizes;
  for (const db::EnvRow& row : rows) sizes[row.name] = storedBytes(row);
  for (const std::string& name : unset) sizes.erase(name);
  std::string_view added;
  std::string_view grown;
  for (const Wanted& w : set) {
    auto it = sizes.find(w.name);
    const std::size_t size = w.name.size() + w.value.size();
    // The lookup result must be used before the size is stored below, or every name would seem to
    // exist already. Only the first match is kept for each role, and a new name counts as grown as
    // well as added.
    if (it == sizes.end() && added.empty()) added = w.name;
    if ((it == sizes.end() || it->second < size) && grown.empty()) grown = w.name;
    sizes[w.name] = size;
  }
  std::size_t bytes = 0;
  for (const auto& [name, size] : sizes) bytes += size;
  // Too many variables can only be blamed on an added name; otherwise the first one that grew is
  // named. The choice is made even when the totals are fine, because TotalRefusal decides whether
  // there is a refusal at all.
  const std::string_view culprit = sizes.size() > appenv::kMaxVariables ? added : grown;
  return appenv::TotalRefusal(culprit.empty() && !set.empty() ? set.front().name : culprit,
                              sizes.size(), bytes);
}

// The rows to store: secrets sealed (the key made first where none is set yet).
model::Result<std::vector<db::EnvRow>> sealed(const Services& services, std::int64_t repo_id,
                                              const std::vector<Wanted>& set,
                                              const std::string& now) {
  // Filled at the first secret and reused for the rest, so a change with plain values only
  // succeeds without any key.
  std::shared_ptr<const appenv::Keyring> keys;
  std::vector<db::EnvRow> rows;
  rows.reserve(set.size());
  for (const Wanted& w : set) {
    // The row starts with the plain text; for a secret it must be replaced by the sealed value
    // before the row joins the result. An error on the way drops all rows, and the caller has
    // stored nothing yet.
    db::EnvRow row{.name = w.name, .secret = w.secret, .value = w.value, .updated_at = now};
    if (w.secret) {
      if (!keys) {
        if (services.secret_keys == nullptr) {
          return model::Fail(
              model::ErrorKind::kInvalidInput,
              fmt::format("{} must be set to store secrets", appenv::kKeyFileSetting));
        }
        model::Result<std::shared_ptr<const appenv::Keyring>> ring =
            services.secret_keys->ForSealing();
        if (!ring) return std::unexpected(ring.error());
        keys = std::move(*ring);
      }
      model::Result<std::string> value = keys->Seal(repo_id, w.name, w.value);
      if (!value) return std::unexpected(value.error());
      row.value = std::move(*value);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// "env_updated" with the changed names, then (with CLUSTER_LIFECYCLE=on) the request that
// carries the change to a deployed app. A record that never deployed, or is stopped, gets
// the change with its next deployment; a waiting redeploy or rollback carries it too.
void announce(const Services& services, const model::Repo& repo, std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  // Removing duplicates works on neighbours only, hence the sort first. A PATCH may repeat a name
  // in "unset": B, A, B becomes "A,B".
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ',';
    joined += name;
  }
  // Sent before the lifecycle checks, so open streams learn of the change even when no deployment
  // follows. A failed push is ignored because the change is already stored.
  if (services.stream_events != nullptr) {
    auto event = std::make_shared<const events::Event>(events::NewEvent(
        events::EventType(events::kEnvUpdated), repo.id, events::Data{{"names", joined}}));
    (void)services.stream_events->Push(std::move(event), {}, kEventWait);
  }
  if (!services.actions.on || !repo.image_tag) return;
  if (repo.status != model::kStatusDeployed && repo.status != model::kStatusErr) return;
  model::Result<bool> waiting = services.requests.Waiting(repo.id);
  // A failed lookup is treated like a waiting request: nothing is queued. From here on, each
  // failure ends quietly and leaves the reply to the client as it was.
  if (!waiting || *waiting) return;
  if (!services.requests.Put(repo.id, {.kind = std::string(db::kRequestEnv)})) return;
  model::Result<bool> marked = services.requests.MarkNeedToDeploy(repo.id);
  if (!marked || !*marked) return;
  // The record passed in was read before the marking, so it is read again for the event to carry
  // the current state.
  model::Result<model::Repo> now = services.repos.Get(repo.id);
  if (!now) return;
  services.bus->Publish(std::make_shared<const events::Event>(
      events::NewRepoEvent(*now, std::string(events::kRepoUpdated))));
}

// Stores the change, announces it and answers the list as it now is.
Reply change(const Services& services, const model::Repo& repo, const std::vector<Wanted>& set,
             const std::vector<std::string>& unset, std::vector<db::EnvRow>& rows) {
  // Checked before sealing, so a change that is over the limits never asks for a key.
  if (std::optional<std::string> bad = checkTotals(rows, set, unset)) return refused(*bad);
  // One timestamp serves the whole change, so variables set together carry the same "updated_at".
  const std::string now = model::FormatStored(model::Time::Now());
  model::Result<std::vector<db::EnvRow>> stored = sealed(services, repo.id, set, now);
  if (!stored) return ErrorReply(stored.error());
  if (model::Status s = services.env.Change(repo.id, *stored, unset, now); !s) {
    return ErrorReply(s.error());
  }
  // Includes names in "unset" that the app never had; they are announced like the others.
  std::vector<std::string> names(unset);
  for (const Wanted& w : set) names.push_back(w.name);
  announce(services, repo, std::move(names));
  model::Result<std::vector<db::EnvRow>> after = services.env.List(repo.id);
  if (!after) return ErrorReply(after.error());
  // Hands the fresh list back to the caller, which putEnv needs to find its own entry.
  rows = std::move(*after);
  return JSONReply(listJSON(rows), 200);
}

}  // namespace

Reply getEnv(const Services& services, const Call& call) {
  model::Repo repo;
  // Uses findRecord and not findChangeable, so the variables of a deleted app can still be listed.
  if (std::optional<Reply> missing = findRecord(services, call, repo)) return *missing;
  model::Result<std::vector<db::EnvRow>> rows = services.env.List(call.id);
  if (!rows) return ErrorReply(rows.error());
  return JSONReply(listJSON(*rows), 200);
}

Reply putEnv(const Services& services, const Call& call) {
  Wanted wanted{.name = std::string(call.name)};
  // Checked ahead of the body, so a bad name in the path is the refusal given even when the JSON
  // is broken too.
  if (std::optional<std::string> bad = appenv::NameRefusal(wanted.name)) return refused(*bad);
  model::Result<json::value> body = parseBody(call.body);
  if (!body) return refused(body.error().message);
  if (std::optional<std::string> bad = decodeWanted(*body, wanted)) return refused(*bad);
  model::Repo repo;
  if (std::optional<Reply> missing = findChangeable(services, call, repo)) return *missing;
  model::Result<std::vector<db::EnvRow>> rows = services.env.List(call.id);
  if (!rows) return ErrorReply(rows.error());
  // Must be worked out before change(), which overwrites these rows with the new list, where the
  // name would be present either way. It decides between 201 and 200.
  const bool existed = std::any_of(rows->begin(), rows->end(),
                                   [&](const db::EnvRow& r) { return r.name == wanted.name; });
  const std::vector<Wanted> set = {wanted};
  Reply reply = change(services, repo, set, {}, *rows);
  // Any other status is a refusal or an error to pass on. With 200 the rows are fresh, and the
  // whole-list body is replaced by the single entry.
  if (reply.status != 200) return reply;
  const auto row = std::find_if(rows->begin(), rows->end(),
                                [&](const db::EnvRow& r) { return r.name == wanted.name; });
  if (row == rows->end()) return PlainError("variable not found", 404);  // removed meanwhile
  std::string out;
  appendEntry(out, *row);
  return JSONReply(out, existed ? 200 : 201);
}

Reply deleteEnv(const Services& services, const Call& call) {
  model::Repo repo;
  if (std::optional<Reply> missing = findChangeable(services, call, repo)) return *missing;
  // The name is not checked against the naming rules: one that could never be stored is simply not
  // found and answers 404.
  model::Result<bool> removed = services.env.Remove(call.id, call.name);
  if (!removed) return ErrorReply(removed.error());
  if (!*removed) return PlainError("variable not found", 404);
  announce(services, repo, {std::string(call.name)});
  return Reply{.status = 204};
}

// Works in stages: decode the whole body, look for conflicts, load the record, then apply
// everything through one change(). A refusal in an early stage therefore leaves the app untouched.
Reply patchEnv(const Services& services, const Call& call) {
  model::Result<json::value> body = parseBody(call.body);
  if (!body) return refused(body.error().message);
  const json::object* object = body->if_object();
  if (object == nullptr) return refused(R"(give an object {"set": {...}, "unset": [...]})");
  std::vector<Wanted> set;
  std::vector<std::string> unset;
  for (const auto& [key, field] : *object) {
    if (key == "set") {
      if (field.is_null()) continue;
      const json::object* names = field.if_object();
      if (names == nullptr) return refused("set must be an object of variables");
      for (const auto& [name, value] : *names) {
        Wanted w{.name = std::string(name.data(), name.size())};
        if (std::optional<std::string> bad = decodeWanted(value, w)) return refused(*bad);
        set.push_back(std::move(w));
      }
    } else if (key == "unset") {
      if (field.is_null()) continue;
      const json::array* names = field.if_array();
      if (names == nullptr) return refused("unset must be an array of names");
      for (const json::value& name : *names) {
        const json::string* text = name.if_string();
        if (text == nullptr) return refused("unset must be an array of names");
        unset.emplace_back(text->data(), text->size());
      }
    } else {
      return refused(fmt::format("unknown field {}",
                                 model::json::Quote(std::string_view(key.data(), key.size()))));
    }
  }
  // Names sorted (the parser keeps the last of a repeated key), so that a refusal names the
  // same variable whatever the order sent.
  std::sort(set.begin(), set.end(),
            [](const Wanted& a, const Wanted& b) { return a.name < b.name; });
  for (const std::string& name : unset) {
    if (std::optional<std::string> bad = appenv::NameRefusal(name)) return refused(*bad);
    // The binary search relies on the sort above. It finds the first entry not below the name, so
    // equality still has to be tested.
    const auto both =
        std::lower_bound(set.begin(), set.end(), name,
                         [](const Wanted& w, const std::string& n) { return w.name < n; });
    if (both != set.end() && both->name == name) {
      return refused(fmt::format("variable {} is both set and unset", appenv::QuotedName(name)));
    }
  }
  model::Repo repo;
  if (std::optional<Reply> missing = findChangeable(services, call, repo)) return *missing;
  model::Result<std::vector<db::EnvRow>> rows = services.env.List(call.id);
  if (!rows) return ErrorReply(rows.error());
  // An empty patch answers the list without a write or an event, but only after findChangeable, so
  // a deleted app still gives 409.
  if (set.empty() && unset.empty()) return JSONReply(listJSON(*rows), 200);
  return change(services, repo, set, unset, *rows);
}

}  // namespace korvane::api
