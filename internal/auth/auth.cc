#include "internal/auth/auth.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <ranges>
#include <string>

namespace korvane::auth {
namespace {

using Digest = std::array<unsigned char, 32>;

// SHA-256 of `text`; nothing when OpenSSL fails (out of memory), so that a failure can never
// make two texts compare equal.
std::optional<Digest> digestOf(std::string_view text) {
  Digest out{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != out.size()) {
    return std::nullopt;
  }
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (isBlank(s.front()) || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool foldEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// An origin as compared: without a trailing "/", letter case ignored by the comparisons.
std::string_view originKey(std::string_view origin) {
  origin = trim(origin);
  if (origin.ends_with('/')) origin.remove_suffix(1);
  return origin;
}

bool isWrite(std::string_view method) {
  return method == "POST" || method == "DELETE" || method == "PUT" || method == "PATCH";
}

bool isRead(std::string_view method) { return method == "GET" || method == "HEAD"; }

// The request's own origin: http:// or https:// followed by its Host field.
bool sameOrigin(std::string_view origin, std::string_view host) {
  origin = originKey(origin);
  host = trim(host);
  if (host.empty()) return false;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() == scheme.size() + host.size() &&
        foldEqual(origin.substr(0, scheme.size()), scheme) &&
        foldEqual(origin.substr(scheme.size()), host)) {
      return true;
    }
  }
  return false;
}

// A Host field (or an ALLOWED_HOSTS entry) as compared: the name or address without port,
// brackets or one trailing dot, in lower case; `ip` tells an address literal. Nothing when
// the field is empty or malformed ("[::1", "a:b:c" that is no address, "host:port:x").
struct HostKey {
  std::string name;
  bool ip = false;
};

bool isAddress(const std::string& text, int family) {
  std::array<unsigned char, 16> out{};
  return ::inet_pton(family, text.c_str(), out.data()) == 1;
}

std::optional<HostKey> hostKey(std::string_view host) {
  host = trim(host);
  std::string_view name;
  std::string_view port;
  bool bracketed = false;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = host.substr(1, close - 1);
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    port = rest.empty() ? rest : rest.substr(1);
    bracketed = true;
  } else if (std::count(host.begin(), host.end(), ':') > 1) {
    name = host;  // an IPv6 address without brackets, or nothing usable
  } else {
    const std::size_t colon = host.find(':');
    name = host.substr(0, colon);
    if (colon != std::string_view::npos) port = host.substr(colon + 1);
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  HostKey key;
  key.name.reserve(name.size());
  for (char c : name) key.name.push_back(lower(c));
  if (bracketed || name.find(':') != std::string_view::npos) {
    if (!isAddress(key.name, AF_INET6)) return std::nullopt;
    key.ip = true;
    return key;
  }
  if (key.name.ends_with('.')) key.name.pop_back();
  if (key.name.empty()) return std::nullopt;
  key.ip = isAddress(key.name, AF_INET);
  return key;
}

// This machine's host name and, when the resolver gives one, its fully qualified name, in
// lower case; read once. A name that does not resolve is kept alone.
const std::vector<std::string>& machineNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    std::array<char, 256> host{};
    if (::gethostname(host.data(), host.size() - 1) != 0 || host[0] == '\0') return out;
    auto add = [&out](std::string_view name) {
      std::optional<HostKey> key = hostKey(name);
      if (key && !key->ip && std::find(out.begin(), out.end(), key->name) == out.end()) {
        out.push_back(std::move(key->name));
      }
    };
    add(host.data());
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.data(), nullptr, &hints, &found) == 0) {
      if (found != nullptr && found->ai_canonname != nullptr) add(found->ai_canonname);
      ::freeaddrinfo(found);
    }
    return out;
  }();
  return names;
}

// True when a browser sent the request: it names the page's origin or the fetch's site.
bool fromBrowser(const Request& request) {
  return request.has_origin || !trim(request.sec_fetch_site).empty();
}

// Whether the router's own answer to `method` on `path` is open through `rule`: see Required.
bool openThrough(const Rule& rule, std::string_view method, std::string_view path) {
  if (rule.guard == Guard::kOpenPath) {
    constexpr std::string_view kFilePiece = "{file}";
    if (!rule.pattern.ends_with(kFilePiece)) return path == rule.pattern;
    const std::string_view dir = rule.pattern.substr(0, rule.pattern.size() - kFilePiece.size());
    return path.size() > dir.size() && path.starts_with(dir);
  }
  if (rule.guard != Guard::kOpen || path != rule.pattern) return false;
  return rule.method == kAnyMethod || rule.method == method ||
         (rule.method == "GET" && method == "HEAD");
}

bool isOpen(const Rule& rule) {
  return rule.guard == Guard::kOpen || rule.guard == Guard::kOpenPath;
}

// The token of an "Authorization: Bearer <token>" field, or empty text.
std::string_view bearerToken(std::string_view authorization) {
  authorization = trim(authorization);
  constexpr std::string_view kScheme = "bearer";
  if (authorization.size() <= kScheme.size() ||
      !foldEqual(authorization.substr(0, kScheme.size()), kScheme) ||
      !isBlank(authorization[kScheme.size()])) {
    return {};
  }
  return trim(authorization.substr(kScheme.size() + 1));
}

// Why no request could ever present `token`, or nothing: a header field's value loses the
// blanks at its ends (and the bearer token is trimmed), and cannot carry control characters.
std::optional<std::string_view> unsendable(std::string_view token) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  if (space(token.front()) || space(token.back())) {
    return "begins or ends with a blank, which no request can send";
  }
  const bool control = std::any_of(token.begin(), token.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
  if (control) return "holds a control character, which no request can send";
  return std::nullopt;
}

Verdict refuse(unsigned status, std::string_view message) {
  return Verdict{.status = status, .message = std::string(message)};
}

// The CORS fields of a reply to a request from `origin`, or none.
std::vector<std::pair<std::string, std::string>> corsHeaders(const Access& access,
                                                             const Request& request) {
  if (!request.has_origin) return {};
  if (access.OriginListed(request.origin)) {
    return {{"Access-Control-Allow-Origin", std::string(originKey(request.origin))},
            {"Vary", "Origin"}};
  }
  if (access.AnyOriginReads() && isRead(request.method)) {
    return {{"Access-Control-Allow-Origin", "*"}};
  }
  return {};
}

// The methods a request on the same target reaches a row with, in table order.
std::string allowedMethods(std::span<const Rule> table, const RouteFn& route, bool reads_only) {
  std::vector<std::string_view> methods;
  auto consider = [&](std::string_view method) {
    if (std::find(methods.begin(), methods.end(), method) != methods.end()) return;
    if (reads_only && !isRead(method)) return;
    const Rule* row = route(method);
    // A row of every method (a stream, the health check) is a read: GET alone.
    if (row == nullptr || (row->method == kAnyMethod && method != "GET")) return;
    methods.push_back(method);
  };
  consider("GET");
  for (const Rule& e : table) {
    if (e.method != kAnyMethod) consider(e.method);
  }
  std::string out;
  for (std::string_view m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

}  // namespace

Access::Access() { (void)machineNames(); }  // resolved now rather than at a first request

bool Access::HostAllowed(std::string_view host) const {
  if (any_host_) return true;
  const std::optional<HostKey> key = hostKey(host);
  if (!key) return false;
  if (key->ip || key->name == "localhost") return true;
  const std::vector<std::string>& own = machineNames();
  return std::find(own.begin(), own.end(), key->name) != own.end() ||
         std::find(hosts_.begin(), hosts_.end(), key->name) != hosts_.end();
}

bool Access::AddToken(std::string_view token, Principal principal) {
  std::optional<Digest> digest = digestOf(token);
  if (!digest) return false;
  tokens_.push_back(Entry{.digest = *digest, .principal = std::move(principal)});
  return true;
}

const Principal* Access::Find(std::string_view token) const {
  if (token.empty()) return nullptr;
  const std::optional<Digest> digest = digestOf(token);
  if (!digest) return nullptr;
  const Principal* found = nullptr;
  for (const Entry& entry : tokens_) {
    // Every entry is compared, whichever matches: the time does not tell which one did.
    const bool equal = CRYPTO_memcmp(entry.digest.data(), digest->data(), digest->size()) == 0;
    if (equal && found == nullptr) found = &entry.principal;
  }
  return found;
}

bool Access::OriginListed(std::string_view origin) const {
  const std::string_view key = originKey(origin);
  if (key.empty()) return false;
  return std::any_of(origins_.begin(), origins_.end(),
                     [&](const std::string& listed) { return foldEqual(listed, key); });
}

model::Result<Access> Access::Load(const Settings& settings) {
  Access access;
  for (std::string_view item :
       std::views::split(std::string_view(settings.cors_origins), ',') |
           std::views::transform([](auto r) { return std::string_view(r.begin(), r.end()); })) {
    const std::string_view origin = originKey(item);
    if (origin.empty()) continue;
    if (origin == "*") {
      access.any_origin_ = true;
    } else {
      access.origins_.emplace_back(origin);
    }
  }
  for (std::string_view item :
       std::views::split(std::string_view(settings.allowed_hosts), ',') |
           std::views::transform([](auto r) { return std::string_view(r.begin(), r.end()); })) {
    const std::string_view host = trim(item);
    if (host == "*") {
      access.any_host_ = true;
    } else if (std::optional<HostKey> key = hostKey(host); key && !key->ip) {
      access.hosts_.push_back(std::move(key->name));
    }
  }
  const auto hashFailed = [] { return model::Fail("cannot hash the API tokens (OpenSSL failed)"); };
  // A token that can never match would refuse every request while the operator believes it
  // set: the start stops with the setting's name (never the token).
  for (const auto& [name, token] : {std::pair{"API_TOKEN", &settings.api_token},
                                    std::pair{"API_READ_TOKEN", &settings.api_read_token}}) {
    if (token->empty()) continue;
    if (const std::optional<std::string_view> why = unsendable(*token)) {
      return model::Fail(fmt::format("{} {}", name, *why));
    }
  }
  if (!settings.api_token.empty() &&
      !access.AddToken(settings.api_token,
                       Principal{.name = "API_TOKEN", .scope = Scope::kAdmin})) {
    return hashFailed();
  }
  if (!settings.api_read_token.empty() &&
      !access.AddToken(settings.api_read_token,
                       Principal{.name = "API_READ_TOKEN", .scope = Scope::kRead})) {
    return hashFailed();
  }
  if (settings.api_tokens_file.empty()) return access;

  const std::string& file = settings.api_tokens_file;
  std::ifstream in(file, std::ios::binary);
  if (!in) return model::Fail(fmt::format("API_TOKENS_FILE {}: cannot be read", file));
  std::string line;
  std::vector<Digest> seen;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string_view text = trim(line);
    if (text.empty() || text.starts_with('#')) continue;
    auto bad = [&](std::string_view why) {
      return model::Fail(fmt::format("API_TOKENS_FILE {} line {}: {}", file, number, why));
    };
    const std::vector<std::string_view> parts = fields(text);
    if (parts.size() != 3) return bad("want three fields: name scope token");
    Principal principal{.name = std::string(parts[0])};
    const std::string_view scope = parts[1];
    if (scope == "admin") {
      principal.scope = Scope::kAdmin;
    } else if (scope == "read") {
      principal.scope = Scope::kRead;
    } else if (scope.starts_with("user:") && scope.size() > 5) {
      principal.scope = Scope::kUser;
      principal.user_id = std::string(scope.substr(5));
    } else {
      return bad("unknown scope (want admin, read or user:<id>)");
    }
    if (const std::optional<std::string_view> why = unsendable(parts[2])) {
      return bad(fmt::format("the token {}", *why));
    }
    const std::optional<Digest> digest = digestOf(parts[2]);
    if (!digest) return hashFailed();
    if (std::find(seen.begin(), seen.end(), *digest) != seen.end()) {
      return bad("the same token as an earlier line");
    }
    seen.push_back(*digest);
    access.tokens_.push_back(Entry{.digest = *digest, .principal = std::move(principal)});
  }
  if (in.bad()) return model::Fail(fmt::format("API_TOKENS_FILE {}: cannot be read", file));
  // A file of comments alone would leave every route open while the operator believes it
  // guarded.
  if (seen.empty()) {
    return model::Fail(
        fmt::format("API_TOKENS_FILE {}: no token line (want lines: name scope token)", file));
  }
  return access;
}

Need Required(const Rule* row, std::string_view method, std::string_view path,
              std::span<const Rule> table) {
  if (row == nullptr) {
    // No handler runs: OPTIONS (a preflight the origin may not make, or a plain one) and
    // the answers on open paths keep their answers; anything else needs a valid token.
    if (method == "OPTIONS") return Need::kOpen;
    const bool open = std::any_of(table.begin(), table.end(), [&](const Rule& rule) {
      return openThrough(rule, method, path);
    });
    return open ? Need::kOpen : Need::kAnyToken;
  }
  if (isOpen(*row)) return Need::kOpen;
  return row->guard == Guard::kRead ? Need::kRead : Need::kAdmin;
}

Verdict Check(const Access& access, const Request& request, const Rule* row,
              std::span<const Rule> table, const RouteFn& route) {
  // A page of another site whose name was made to resolve to this server (DNS rebinding) is
  // same-origin to the browser: only the Host field tells it, for reads and writes alike.
  if (fromBrowser(request) && !access.HostAllowed(request.host)) {
    return refuse(403, kHostNotAllowed);
  }
  // A browser sends Origin with every cross-origin write; a write from a page of another
  // site must not run, whether or not the page could read the answer.
  if (isWrite(request.method)) {
    const bool cross_site = foldEqual(trim(request.sec_fetch_site), "cross-site");
    const bool foreign = request.has_origin && !sameOrigin(request.origin, request.host) &&
                         !access.OriginListed(request.origin);
    if (cross_site && !access.OriginListed(request.origin)) return refuse(403, kCrossOrigin);
    if (foreign) return refuse(403, kCrossOrigin);
  }

  // A CORS preflight from an allowed origin, on a path some row serves.
  if (request.method == "OPTIONS" && request.has_origin && !request.request_method.empty()) {
    const bool listed = access.OriginListed(request.origin);
    if (listed || access.AnyOriginReads()) {
      const std::string methods = allowedMethods(table, route, !listed);
      if (!methods.empty()) {
        Verdict v{.status = 204};
        v.headers = {
            {"Access-Control-Allow-Origin", listed ? std::string(originKey(request.origin)) : "*"},
            {"Access-Control-Allow-Methods", methods},
            {"Access-Control-Allow-Headers", "Authorization, Content-Type, Last-Event-ID"},
            {"Access-Control-Max-Age", "600"},
        };
        if (listed) v.headers.emplace_back("Vary", "Origin");
        return v;
      }
    }
  }

  Verdict verdict;
  verdict.headers = corsHeaders(access, request);
  if (!access.TokensRequired()) return verdict;
  const Need need = Required(row, request.method, request.path, table);
  if (need == Need::kOpen) return verdict;

  std::string_view token = bearerToken(request.authorization);
  if (token.empty() && row != nullptr && row->stream) {
    token = request.access_token;  // an EventSource cannot set header fields
  }
  const Principal* principal = access.Find(token);
  if (principal == nullptr) {
    Verdict v = refuse(401, kUnauthorized);
    v.headers = std::move(verdict.headers);
    v.headers.emplace_back("WWW-Authenticate", std::string(kRealmHeader));
    return v;
  }
  bool allowed = true;
  switch (principal->scope) {
    case Scope::kAdmin:
      break;
    case Scope::kRead:
      allowed = need != Need::kAdmin;
      break;
    case Scope::kUser:
      // Only rows that keep to the caller's records; the router's own answers reveal none.
      allowed = need == Need::kAnyToken || (row != nullptr && row->tenant_scoped);
      break;
  }
  if (!allowed) {
    Verdict v = refuse(403, kForbidden);
    v.headers = std::move(verdict.headers);
    return v;
  }
  verdict.principal = *principal;
  return verdict;
}

}  // namespace korvane::auth
