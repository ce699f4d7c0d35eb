/*
 * Turns a request's method and target into a Route: either a row of the Endpoints() table with the
 * values taken from the target, or a finished reply for errors and redirects. RouteRequest splits
 * and decodes the target, redirects a path that is not clean, and hands the rest to match, which
 * tries literal patterns, then "{file}" patterns, then those with "{id}" through matchRecord. A
 * row whose gate is closed is passed over in each of these comparisons. The other half builds
 * replies and writes them out as HTTP/1.x bytes with AppendReply. Nothing is kept between calls.
 */
#include "internal/api/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cctype>
#include <cstddef>
#include <limits>
#include <optional>

#include "internal/base/int64.h"
#include "internal/base/path.h"

namespace korvane::api {
namespace {

// Percent-escapes a path for the Location header: unreserved characters and
// "$&+,/:;=@" stay, everything else becomes %XX.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
    // The cast keeps bytes from 0x80 up from turning negative, which would break the shift and the
    // index into kHex. A blank (0x20) becomes "%20", and "?" becomes "%3F", so it cannot begin a
    // query in the Location.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The n-th (0-based) "/"-separated piece of `path`, or nothing when there are fewer.
std::optional<std::string_view> piece(std::string_view path, std::size_t n) {
  // For "/api/repos/7/stop" piece 0 is the empty text before the first slash, 3 is "7" and 4 is
  // "stop". A trailing slash makes one more, empty piece.
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
  const std::size_t end = path.find('/', start);
  return path.substr(start, end == std::string_view::npos ? path.size() - start : end - start);
}

// Base-10 signed 64-bit integer: optional sign, then digits only; the error names the text.
model::Result<std::int64_t> parseInt64(std::string_view s) {
  std::expected<std::int64_t, base::ParseIntError> value = base::ParseInt64(s);
  if (value) return *value;
  const char* why =
      value.error() == base::ParseIntError::kRange ? "value out of range" : "invalid syntax";
  return model::Fail(fmt::format("strconv.ParseInt: parsing \"{}\": {}", s, why));
}

constexpr std::string_view kActionMethod = "POST";

Route answer(Reply reply) { return Route{.reply = std::move(reply)}; }

bool methodMatches(const Endpoint& e, std::string_view method) {
  if (e.method == kAnyMethod || e.method == method) return true;
  return method == "HEAD" && e.method == "GET" && e.head && e.pool != Pool::kStream;
}

// A pattern taken apart: the literal text before "{id}" (all of it when there is none), and
// what follows "{id}" without its leading "/": one action piece, or a sub-resource's pieces.
struct Pattern {
  std::string_view prefix;
  bool has_id = false;
  std::string_view after{};
};

// "/api/repos/{id}/deployments/{number}/log" gives the prefix "/api/repos/" and the after part
// "deployments/{number}/log". Both are views into the pattern text, which has to outlive the
// result.
Pattern parsePattern(std::string_view pattern) {
  constexpr std::string_view kId = "{id}";
  const std::size_t at = pattern.find(kId);
  if (at == std::string_view::npos) return Pattern{.prefix = pattern};
  std::string_view rest = pattern.substr(at + kId.size());
  if (!rest.empty()) rest.remove_prefix(1);  // the "/" before the action
  return Pattern{.prefix = pattern.substr(0, at), .has_id = true, .after = rest};
}

constexpr std::string_view kNumberPiece = "{number}";
constexpr std::string_view kNamePiece = "{name}";
constexpr std::string_view kFilePiece = "{file}";
constexpr std::string_view kLatest = "latest";

// How the pieces after "{id}" of a path compare with those of a sub-resource pattern.
enum class Shape { kNo, kMatch, kBadNumber };

// Compares `tail` (the path after "{id}/") with `after` piece by piece, all of both; fills
// the "{number}" piece into `route`.
Shape matchPieces(std::string_view after, std::string_view tail, Route& route) {
  // A bad number is only noted, since a later piece may still differ and then the row does not
  // match at all: against "deployments/{number}/log", "deployments/x/log" is kBadNumber but
  // "deployments/x/other" is kNo. The route may be partly filled when the result is not kMatch, so
  // the caller must start with a fresh one for each row.
  bool bad_number = false;
  while (true) {
    const std::size_t ps = after.find('/');
    const std::size_t ts = tail.find('/');
    const std::string_view want = after.substr(0, ps);
    const std::string_view got = tail.substr(0, ts);
    if (want == kNumberPiece) {
      if (got == kLatest) {
        route.latest = true;
      } else if (std::expected<std::int64_t, base::ParseIntError> n = base::ParseInt64(got)) {
        route.number = *n;
      } else {
        bad_number = true;
      }
    } else if (want == kNamePiece) {
      if (got.empty()) return Shape::kNo;
      route.name = std::string(got);
    } else if (want != got) {
      return Shape::kNo;
    }
    if ((ps == std::string_view::npos) != (ts == std::string_view::npos)) return Shape::kNo;
    if (ps == std::string_view::npos) return bad_number ? Shape::kBadNumber : Shape::kMatch;
    after.remove_prefix(ps + 1);
    tail.remove_prefix(ts + 1);
  }
}

// A path under `prefix`, the literal part of some "{id}" pattern.
Route matchRecord(std::string_view prefix, std::string_view method, std::string_view path,
                  std::string query, const Gates& gates) {
  const std::string_view rest = path.substr(prefix.size());
  const std::size_t slash = rest.find('/');
  // The id is checked before any row, so a bad id is 400 even with a method or action that no row
  // has.
  model::Result<std::int64_t> id = parseInt64(rest.substr(0, slash));
  if (!id) return answer(PlainError("Invalid repo ID", 400));
  // Also true for a trailing slash as in "/api/repos/7/", which leaves tail and action empty and
  // so does not reach the rows for the record itself.
  const bool is_action = slash != std::string_view::npos;
  std::string_view tail;    // everything after "{id}/"
  std::string_view action;  // the first piece of tail
  if (is_action) {
    tail = rest.substr(slash + 1);
    action = tail.substr(0, tail.find('/'));
  }
  bool bad_number = false;
  for (const Endpoint& e : Endpoints()) {
    const Pattern p = parsePattern(e.pattern);
    if (!p.has_id || p.prefix != prefix || p.after.empty() == is_action) continue;
    if (!gates.Open(e.gate)) continue;
    if (!methodMatches(e, method)) continue;
    if (!is_action) return Route{.endpoint = &e, .id = *id, .query = std::move(query)};
    Route route{.endpoint = &e, .id = *id};
    // A slash in the after part marks a sub-resource, compared piece by piece; a single piece is
    // an action. The query is moved only where the function returns, so a row that fails leaves it
    // intact for the next.
    if (p.after.find('/') != std::string_view::npos) {
      const Shape shape = matchPieces(p.after, tail, route);
      if (shape == Shape::kMatch) {
        route.query = std::move(query);
        return route;
      }
      bad_number = bad_number || shape == Shape::kBadNumber;
      continue;
    }
    // An action: commands (POST) ignore the pieces after it, other methods take only the
    // path that ends with it.
    if (p.after == action && (e.method == kActionMethod || tail == action)) {
      route.query = std::move(query);
      return route;
    }
  }
  // Reported only now because a later row could still have matched the same path in full.
  if (bad_number) return answer(PlainError("Invalid deployment number", 400));
  // Actions are commands: a POST to an action no POST row names is an invalid action,
  // whatever other methods that sub-path answers; every other miss is a wrong method.
  if (is_action && method == kActionMethod) return answer(PlainError("Invalid action", 400));
  return answer(PlainError("Method not allowed", 405));
}

// The order of the passes decides which row wins. Each of the first two answers 405 itself once it
// knows the path, so "{file}" and "{id}" rows are not asked about a path that an open literal row
// names. The last pass leaves wrong methods to matchRecord.
Route match(std::string_view method, std::string_view path, std::string query, const Gates& gates) {
  bool path_known = false;
  for (const Endpoint& e : Endpoints()) {
    const Pattern p = parsePattern(e.pattern);
    if (p.has_id || p.prefix != path || e.pattern.ends_with(kFilePiece)) continue;
    if (!gates.Open(e.gate)) continue;
    // Set only for rows with an open gate, so a path whose literal rows are all closed counts as
    // unknown here and goes on to the later passes.
    path_known = true;
    if (methodMatches(e, method)) return Route{.endpoint = &e, .query = std::move(query)};
  }
  if (path_known) return answer(PlainError("Method not allowed", 405));
  for (const Endpoint& e : Endpoints()) {
    if (!e.pattern.ends_with(kFilePiece) || !gates.Open(e.gate)) continue;
    const std::string_view dir = e.pattern.substr(0, e.pattern.size() - kFilePiece.size());
    if (path.size() <= dir.size() || !path.starts_with(dir)) continue;
    path_known = true;
    if (methodMatches(e, method)) {
      return Route{
          .endpoint = &e, .query = std::move(query), .file = std::string(path.substr(dir.size()))};
    }
  }
  if (path_known) return answer(PlainError("Method not allowed", 405));
  std::string_view subtree;  // the longest "{id}" prefix of the path
  for (const Endpoint& e : Endpoints()) {
    const Pattern p = parsePattern(e.pattern);
    // Gates are not looked at here, but row by row in matchRecord.
    if (p.has_id && p.prefix.size() > subtree.size() && path.starts_with(p.prefix)) {
      subtree = p.prefix;
    }
  }
  if (!subtree.empty()) return matchRecord(subtree, method, path, std::move(query), gates);
  return answer(PlainError("404 page not found", 404));
}

Reply badRequest() {
  Reply reply = PlainError("400 Bad Request", 400);
  reply.close = true;
  return reply;
}

// Splits an origin-form or absolute-form target into its escaped path and raw query.
// False when the target has neither form.
bool splitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
  const std::size_t q = target.find('?');
  std::string_view before = target.substr(0, q);
  query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  if (!before.starts_with('/')) {
    // Absolute form: scheme "://" authority, then the path.
    const std::size_t colon = before.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    for (const char c : before.substr(0, colon)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        return false;
      }
    }
    const std::size_t slash = before.find('/', colon + 3);
    before = slash == std::string_view::npos ? std::string_view{} : before.substr(slash);
  }
  path = before;
  return true;
}

// Header field names compare without letter case.
bool sameFieldName(std::string_view a, std::string_view b) {
  // The sizes must be compared first, since std::equal would read past the end of a shorter b. The
  // casts are needed because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

const std::string* Reply::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameFieldName(key, name)) return &value;
  }
  return nullptr;
}

std::optional<std::string_view> Call::Header(std::string_view name) const {
  for (const HeaderField& field : headers) {
    if (sameFieldName(field.name, name)) return field.value;
  }
  return std::nullopt;
}

Reply PlainError(std::string_view message, unsigned status) {
  Reply reply{.status = status};
  reply.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                   {"X-Content-Type-Options", "nosniff"}};
  reply.body.reserve(message.size() + 1);
  reply.body.append(message).push_back('\n');
  return reply;
}

Reply JSONReply(std::string_view json, unsigned status) {
  Reply reply{.status = status};
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body.reserve(json.size() + 1);
  reply.body.append(json).push_back('\n');
  return reply;
}

unsigned StatusFor(const model::Error& error) {
  switch (error.kind) {
    case model::ErrorKind::kNotFound:
      return 404;
    case model::ErrorKind::kInvalidInput:
      return 400;
    case model::ErrorKind::kConflict:
      return 409;
    case model::ErrorKind::kInternal:
    case model::ErrorKind::kUnavailable:
    case model::ErrorKind::kTimedOut:
    case model::ErrorKind::kCancelled:
      break;
  }
  return 500;
}

Reply ErrorReply(const model::Error& error) { return PlainError(error.message, StatusFor(error)); }

bool AppendReply(std::string& out, const Reply& reply, unsigned version, bool keep_alive,
                 bool head_only) {
  namespace http = boost::beast::http;
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(reply.status));
  // The length is that of the full body even for HEAD, where no body follows. With a source only
  // the header part is written here, and the caller has to send the bytes.
  const std::size_t length = reply.source ? reply.source->Size() : reply.body.size();
  const std::size_t body = head_only || reply.source ? 0 : reply.body.size();
  std::size_t size = 40 + reason.size() + body;
  for (const auto& [name, value] : reply.headers) size += name.size() + value.size() + 4;
  out.reserve(out.size() + size);
  char line[32];
  auto end = fmt::format_to_n(line, sizeof line, "HTTP/{}.{} {} ", version / 10, version % 10,
                              reply.status);
  out.append(line, end.out);
  out.append(reason);
  out.append("\r\n");
  for (const auto& [name, value] : reply.headers) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  const bool no_body = reply.status == 204 || reply.status == 304 || reply.status < 200;
  if (!no_body) {
    end = fmt::format_to_n(line, sizeof line, "Content-Length: {}\r\n", length);
    out.append(line, end.out);
  }
  bool keep = false;
  // A Connection field already in the reply decides alone: keep_alive and reply.close are not
  // consulted, and no second field is written.
  if (const std::string* connection = reply.Header("Connection")) {
    http::token_list tokens(*connection);
    keep = version >= 11 ? !tokens.exists("close") : tokens.exists("keep-alive");
  } else {
    // HTTP/1.1 stays open by default and 1.0 closes, so only a departure from the default is
    // announced.
    keep = keep_alive && !reply.close;
    if (version >= 11 && !keep) out.append("Connection: close\r\n");
    if (version < 11 && keep) out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  if (!head_only && !reply.source) out.append(reply.body);
  return keep;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  if (path[0] != '/') {
    // The string is declared outside this block because path views it from here on.
    rooted = "/";
    rooted += path;
    path = rooted;
  }
  std::string cleaned = base::CleanPath(path);
  // Cleaning drops a trailing slash, so it is put back: "/a//b/" becomes "/a/b/", not "/a/b".
  if (path.back() == '/' && cleaned != "/") cleaned += '/';
  return cleaned;
}

// Piece 3 is what follows "/api/repos/": "/api/repos/7" gives 7, "/api/repos" has too few pieces
// and fails with "invalid path", and "/api/repos/" fails in parseInt64 on the empty text.
model::Result<std::int64_t> extractRepoID(std::string_view path) {
  std::optional<std::string_view> id = piece(path, 3);
  if (!id) return model::Fail("invalid path");
  return parseInt64(*id);
}

std::string extractAction(std::string_view path) {
  std::optional<std::string_view> action = piece(path, 4);
  return action ? std::string(*action) : std::string();
}

Route RouteRequest(std::string_view method, std::string_view target, unsigned version) {
  return RouteRequest(method, target, version, Gates{});
}

Route RouteRequest(std::string_view method, std::string_view target, unsigned version,
                   const Gates& gates) {
  if (target == "*") {
    if (method == "OPTIONS") return answer(Reply{.status = 200});
    Reply reply{.status = 400};
    if (version >= 11) {
      reply.headers.emplace_back("Connection", "close");
      reply.close = true;
    }
    return answer(std::move(reply));
  }
  std::string_view raw_path;
  std::string_view query;
  if (method == "CONNECT" && !target.starts_with('/')) {
    // Authority form "host:port": no path to match.
    return match(method, "", {}, gates);
  }
  if (!splitTarget(target, raw_path, query)) return answer(badRequest());
  boost::system::result<boost::urls::pct_string_view> escaped =
      boost::urls::make_pct_string_view(raw_path);
  // Taken for a malformed escape such as "%zz".
  if (!escaped) return answer(badRequest());
  std::string path;
  // Decoding comes after the split, so "%3F" stays part of the path, and before matching, so "%2F"
  // counts as a slash: "/api/repos/7%2Fstop" is the stop action of record 7.
  escaped->decode({}, boost::urls::string_token::assign_to(path));
  if (method == "CONNECT") return match(method, path, std::string(query), gates);

  std::string cleaned = cleanPath(path);
  if (cleaned != path) {
    // The path was decoded and must be escaped again, while the query was never decoded and is
    // copied as it came: "/api//repos?user_id=a%20b" leads to "/api/repos?user_id=a%20b".
    std::string location = escapePath(cleaned);
    if (!query.empty()) location.append("?").append(query);
    Reply reply{.status = 301};
    reply.headers.emplace_back("Location", std::move(location));
    return answer(std::move(reply));
  }
  return match(method, path, std::string(query), gates);
}

}  // namespace korvane::api
