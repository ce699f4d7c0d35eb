/*
 * Loads and saves a repo's app settings and its pending action, running SQL texts through the
 * query and write calls a backend supplies. Results arrive as text columns, which the helpers here
 * turn into numbers, a domain list and an optional health check. Saving is a sequence of separate
 * writes: domain names are claimed, then the settings row is stored, then dropped names are
 * released, with hand-written undo steps for a failure before the row is in place.
 */
#include "internal/db/app_settings_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "internal/db/store_rows.h"

namespace korvane::db {

using model::Error;
using model::Result;
using model::Status;

namespace {

// The operation completes the sentence, so "claim domain of" reads "failed to claim domain of app
// settings", with the cause wrapped beneath it.
std::unexpected<Error> fail(std::string_view operation, const Error& cause) {
  return std::unexpected(Error::Wrap(fmt::format("failed to {} app settings", operation), cause));
}

// NULL is an error here, so a caller must test a nullable column before passing it in.
Result<std::int64_t> intOf(const std::optional<std::string>& text) {
  std::int64_t v = 0;
  if (!text) return model::Fail("unexpected NULL integer");
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // The whole text must be the number: for "12x" parsing stops at the x and the end check rejects
  // it. Empty text and values beyond 64 bits are caught through ec.
  if (ec != std::errc() || end != text->data() + text->size()) {
    return model::Fail(fmt::format("not an integer: {}", *text));
  }
  return v;
}

// Domains are kept in the row in their order, one per line (a host name holds no line feed).
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += '\n';
    out += name;
  }
  return out;
}

// Reverses joinNames: "a\nb" gives a and b. Empty text gives an empty list, and a final line feed
// adds no empty name.
std::vector<std::string> splitNames(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    out.emplace_back(text.substr(0, lf));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

Result<model::AppSettings> scanSettings(const TextRow& row) {
  // The indexes below are unchecked and rely on this count, which matches the columns listed for
  // the get statement.
  if (row.size() != 13) return model::Fail("unexpected column count");
  std::int64_t ints[7] = {};
  // ints[i] is read from column at[i], so ints[1] is the port from column 6 and ints[6] is tls
  // from column 12.
  const int at[7] = {0, 6, 7, 8, 9, 10, 12};  // replicas, port, delays..., tls
  for (int i = 0; i < 7; ++i) {
    // The port is the one numeric column that may be NULL. Its slot then stays 0, and row[6] is
    // tested again below so that 0 is not taken for a port.
    if (at[i] == 6 && !row[6]) continue;
    Result<std::int64_t> v = intOf(row[static_cast<std::size_t>(at[i])]);
    if (!v) return std::unexpected(v.error());
    ints[i] = *v;
  }
  model::AppSettings s;
  s.replicas = ints[0];
  s.resources = {.cpu_request = row[1].value_or(""),
                 .memory_request = row[2].value_or(""),
                 .cpu_limit = row[3].value_or(""),
                 .memory_limit = row[4].value_or("")};
  // The path column alone decides whether there is a health check; when it is NULL, the timings
  // already parsed are dropped.
  if (row[5]) {
    s.health =
        model::HealthCheck{.path = *row[5],
                           .port = row[6] ? std::optional<std::int64_t>(ints[1]) : std::nullopt,
                           .initial_delay = ints[2],
                           .period = ints[3],
                           .timeout = ints[4],
                           .failure_threshold = ints[5]};
  }
  s.domains = splitNames(row[11].value_or(""));
  s.tls = ints[6] != 0;
  return s;
}

}  // namespace

Result<model::AppSettings> RowAppSettingsStore::Get(std::int64_t repo_id) const {
  const Arg args[] = {repo_id};
  Result<std::vector<TextRow>> rows = query(sql_.get, args);
  if (!rows) return fail("get", rows.error());
  // A repo with no stored row gets the default settings, not an error.
  if (rows->empty()) return model::AppSettings{};
  Result<model::AppSettings> s = scanSettings(rows->front());
  if (!s) return fail("scan", s.error());
  return s;
}

// Returns errors unwrapped, since Put adds its own wording.
Result<std::vector<std::string>> RowAppSettingsStore::names(std::int64_t repo_id) const {
  const Arg args[] = {repo_id};
  Result<std::vector<TextRow>> rows = query(sql_.names, args);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> out;
  for (const TextRow& row : *rows) {
    if (!row.empty() && row[0]) out.push_back(*row[0]);
  }
  return out;
}

// With a and b held and b and c wanted, b and c are claimed, the row is stored, and a is released
// last. If storing fails, only c is given back, so the repo keeps a and b.
Status RowAppSettingsStore::Put(std::int64_t repo_id, const model::AppSettings& settings) const {
  Result<std::vector<std::string>> held = names(repo_id);
  if (!held) return fail("read domains of", held.error());
  const auto listed = [](const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  // The names taken by this call: given up again when a later step fails.
  std::vector<std::string> taken;
  // Results are ignored so that the caller gets the error that led here.
  const auto undo = [&] {
    for (const std::string& name : taken) {
      const Arg args[] = {std::string_view(name), repo_id};
      (void)write(sql_.release, args);
    }
  };
  for (const std::string& name : settings.domains) {
    const Arg args[] = {std::string_view(name), repo_id};
    Result<std::int64_t> changed = write(sql_.claim, args);
    if (!changed) {
      undo();
      return fail("claim domain of", changed.error());
    }
    // Names the repo already holds are claimed again too, so the claim statement must report a
    // changed row for them; zero is treated as another app's name.
    if (*changed == 0) {
      undo();
      return model::Fail(model::ErrorKind::kConflict,
                         fmt::format("domain {} is used by another app", name));
    }
    // Names held before this call stay out of the list, otherwise undo would release them.
    if (!listed(*held, name)) taken.push_back(name);
  }
  const model::Resources& r = settings.resources;
  const std::optional<model::HealthCheck>& h = settings.health;
  const std::string domains = joinNames(settings.domains);
  const std::string stamp = model::FormatStored(model::Time::Now());
  // Without a health check the path and port are NULL, but the timings still get defaults because
  // scanSettings rejects NULL there.
  const Arg args[] = {repo_id,
                      settings.replicas,
                      std::string_view(r.cpu_request),
                      std::string_view(r.memory_request),
                      std::string_view(r.cpu_limit),
                      std::string_view(r.memory_limit),
                      h ? Arg(std::string_view(h->path)) : Arg(std::monostate{}),
                      h && h->port ? Arg(*h->port) : Arg(std::monostate{}),
                      h ? h->initial_delay : model::kDefaultInitialDelay,
                      h ? h->period : model::kDefaultPeriod,
                      h ? h->timeout : model::kDefaultTimeout,
                      h ? h->failure_threshold : model::kDefaultFailureThreshold,
                      std::string_view(domains),
                      std::int64_t{settings.tls ? 1 : 0},
                      std::string_view(stamp)};
  if (Result<std::int64_t> put = write(sql_.put, args); !put) {
    undo();
    return fail("put", put.error());
  }
  // Runs only after the row is stored. A failure here leaves the new settings in place, and a
  // repeated Put finds the unreleased names in held again.
  for (const std::string& name : *held) {
    if (listed(settings.domains, name)) continue;
    const Arg release[] = {std::string_view(name), repo_id};
    if (Result<std::int64_t> done = write(sql_.release, release); !done) {
      return fail("release domain of", done.error());
    }
  }
  return {};
}

Status RowAppSettingsStore::Request(std::int64_t repo_id, std::string_view kind) const {
  const Arg args[] = {repo_id, kind};
  if (Result<std::int64_t> done = write(sql_.request, args); !done) {
    return fail("request action of", done.error());
  }
  return {};
}

Result<std::optional<AppAction>> RowAppSettingsStore::Action(std::int64_t repo_id) const {
  const Arg args[] = {repo_id};
  Result<std::vector<TextRow>> rows = query(sql_.action, args);
  if (!rows) return fail("get action of", rows.error());
  // No pending action is an empty optional, distinct from a failed read.
  if (rows->empty()) return std::optional<AppAction>{};
  const TextRow& row = rows->front();
  Result<std::int64_t> generation = intOf(row.at(1));
  Result<std::int64_t> attempts = intOf(row.at(2));
  if (!generation) return fail("scan action of", generation.error());
  if (!attempts) return fail("scan action of", attempts.error());
  return std::optional<AppAction>(
      AppAction{.kind = row[0].value_or(""), .generation = *generation, .attempts = *attempts});
}

Result<std::vector<std::int64_t>> RowAppSettingsStore::Due(model::Time now) const {
  const Arg args[] = {now.UnixNanos()};
  Result<std::vector<TextRow>> rows = query(sql_.due, args);
  if (!rows) return fail("list actions of", rows.error());
  std::vector<std::int64_t> ids;
  for (const TextRow& row : *rows) {
    Result<std::int64_t> id = intOf(row.at(0));
    // One unreadable id fails the whole call; no partial list is returned.
    if (!id) return fail("list actions of", id.error());
    ids.push_back(*id);
  }
  return ids;
}

Status RowAppSettingsStore::Done(std::int64_t repo_id, std::int64_t generation) const {
  const Arg args[] = {repo_id, generation};
  // The changed-row count is not examined, so a call that matches no row still succeeds.
  if (Result<std::int64_t> done = write(sql_.done, args); !done) {
    return fail("finish action of", done.error());
  }
  return {};
}

Result<std::int64_t> RowAppSettingsStore::Failed(std::int64_t repo_id, std::int64_t generation,
                                                 std::string_view error,
                                                 std::chrono::nanoseconds retry_delay,
                                                 model::Time now) const {
  const Arg args[] = {rows::NanosAfter(now, retry_delay), error, repo_id, generation};
  if (Result<std::int64_t> done = write(sql_.failed, args); !done) {
    return fail("record action of", done.error());
  }
  // The count is read back in a second statement, so it is the value at that moment, and 0 if no
  // action remains. Action has already wrapped its error, hence the plain return.
  Result<std::optional<AppAction>> action = Action(repo_id);
  if (!action) return std::unexpected(action.error());
  return *action ? (*action)->attempts : 0;
}

}  // namespace korvane::db
