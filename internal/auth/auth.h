#pragma once

// Who may call the API: bearer tokens and their scopes, the refusal of cross-site writes,
// and the CORS replies for the origins the operator lists. Pure decisions on a request's
// header fields; the HTTP server applies them.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/auth/rule.h"
#include "internal/model/error.h"

namespace korvane::auth {

enum class Scope {
  kAdmin,  // every route
  kRead,   // GET routes and the event streams
  kUser,   // what kRead and kAdmin allow, on the records of one user id only
};

// The holder of a token that was accepted.
struct Principal {
  std::string name{};  // the token's name (for files) or its variable
  Scope scope = Scope::kAdmin;
  std::string user_id{};  // with kUser
};

// Where the tokens and listed origins come from.
struct Settings {
  std::string api_token{};        // API_TOKEN: admin
  std::string api_read_token{};   // API_READ_TOKEN: read
  std::string api_tokens_file{};  // API_TOKENS_FILE: lines "name scope token"
  std::string cors_origins{};     // CORS_ORIGINS: comma list of origins, or "*"
  std::string allowed_hosts{};    // ALLOWED_HOSTS: comma list of host names, or "*"
};

inline constexpr std::string_view kRealmHeader = "Bearer realm=\"korvane\"";
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kCrossOrigin = "cross-origin request refused";
inline constexpr std::string_view kHostNotAllowed = "host not allowed";

// The configured tokens (kept only as SHA-256 digests) and the listed origins.
class Access {
 public:
  // No tokens, no listed origins: every route open, cross-site writes refused. Browsers'
  // requests are served under the machine's own names only (see HostAllowed).
  Access();

  // Reads the tokens file, when named. Errors name the file and the line, never a token:
  // a line that is not three fields, an unknown scope, an empty user id, a repeated token,
  // a file that cannot be read or that holds no token line. A token may not contain blanks.
  // API_TOKEN and API_READ_TOKEN (and file tokens) that no request could send (blanks at
  // either end, control characters) are errors naming the setting.
  [[nodiscard]] static model::Result<Access> Load(const Settings& settings);

  // Adds a token (for Load and tests); false when it could not be hashed.
  [[nodiscard]] bool AddToken(std::string_view token, Principal principal);

  // True when at least one token is configured: every route but the open ones needs one.
  [[nodiscard]] bool TokensRequired() const { return !tokens_.empty(); }
  // True when some token is bound to one user id (a "user:<id>" scope): tenants share the
  // service, and the repository URL rules keep them off its own disk.
  [[nodiscard]] bool TenantTokens() const {
    return std::any_of(tokens_.begin(), tokens_.end(),
                       [](const Entry& e) { return e.principal.scope == Scope::kUser; });
  }
  // The holder of `token`, or nothing. Takes the same time whatever the token and whichever
  // entry matches: the digests of all entries are compared in constant time.
  [[nodiscard]] const Principal* Find(std::string_view token) const;

  // True when `origin` is listed by name (not through "*").
  [[nodiscard]] bool OriginListed(std::string_view origin) const;
  // True when CORS_ORIGINS holds "*": any origin may read.
  [[nodiscard]] bool AnyOriginReads() const { return any_origin_; }
  // True when a browser may reach the server under the Host field `host`: an IP literal,
  // localhost, this machine's host name or fully qualified name (read once per process), or
  // a name listed in ALLOWED_HOSTS; any host when that holds "*". The port, a trailing dot
  // and letter case do not count. An empty or unparsable field is not allowed.
  [[nodiscard]] bool HostAllowed(std::string_view host) const;

 private:
  struct Entry {
    std::array<unsigned char, 32> digest{};
    Principal principal;
  };
  std::vector<Entry> tokens_;
  std::vector<std::string> origins_;
  bool any_origin_ = false;
  std::vector<std::string> hosts_;  // lower case, without port or trailing dot
  bool any_host_ = false;
};

// The header fields of one request the decision needs; absent fields are empty, `has_origin`
// tells an absent Origin from an empty one.
struct Request {
  std::string_view method{};
  std::string_view path{};  // the target's path, without the query
  std::string_view authorization{};
  std::string_view access_token{};  // the decoded "access_token" query parameter
  std::string_view origin{};
  bool has_origin = false;
  std::string_view sec_fetch_site{};
  std::string_view host{};
  std::string_view request_method{};  // Access-Control-Request-Method
};

// What to do with a request.
struct Verdict {
  // 0: serve it (adding `headers` to the reply); otherwise answer with this status and,
  // unless 204, the plain-text `message`, with `headers`.
  unsigned status = 0;
  std::string message{};
  std::vector<std::pair<std::string, std::string>> headers{};
  // The caller, when tokens are configured and one was accepted.
  std::optional<Principal> principal{};
};

// The rule of the row a request with `method` on the same target reaches, or null when the
// router answers it itself.
using RouteFn = std::function<const Rule*(std::string_view method)>;

// The scope a request needs: nothing for the open rows (see Guard), for OPTIONS answered
// without a row, and for the router's own answers on a path an open row covers (its pattern,
// for a request of the row's method, of any method for a kAnyMethod row, or HEAD for a GET
// row; any method and under a "{file}" pattern for kOpenPath); read or admin as the row's
// guard says. A request the router answers itself otherwise (`row` null) needs a token of
// any scope. `table` is every row, served or not.
enum class Need { kOpen, kAnyToken, kRead, kAdmin };
[[nodiscard]] Need Required(const Rule* row, std::string_view method, std::string_view path,
                            std::span<const Rule> table);

// The decision for one request, in order: a request a browser made (it carries Origin or
// Sec-Fetch-Site) under a Host the server does not answer to is refused (403, DNS
// rebinding); a cross-site write is refused (403); a CORS
// preflight from an allowed origin on a path of `table` is answered (204); then the token
// check (401, or 403 for a scope too narrow). `row` is the rule of the row the router chose
// for the request (null when it answers itself); `route` finds the rows of the other
// methods, for the preflight's allowed methods.
[[nodiscard]] Verdict Check(const Access& access, const Request& request, const Rule* row,
                            std::span<const Rule> table, const RouteFn& route);

}  // namespace korvane::auth
