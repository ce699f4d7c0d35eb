/*
 * Exercises the access decision end to end on a small route table, without an HTTP server.
 * Settings go through Access::Load, or tokens are added by hand, and the resulting Access is asked
 * directly or handed to Check together with a request, the row it reached and a lookup for the
 * other methods on that target. The local helpers stand in for the router by finding rows by exact
 * pattern, so a test names the pattern beside the path. Most tests run a table of cases and print
 * the case on failure. Since Check applies the Host rule before the cross-site rule, and that
 * before the token rule, each test sets up the earlier rules so that the one it is about decides.
 */
#include "internal/auth/auth.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace korvane::auth {
namespace {

// A table shaped like the server's: reads, writes, an action, a stream, the health check,
// the API description, the dashboard's files.
constexpr Rule kTable[] = {
    {.method = "GET", .pattern = "/api/repos", .guard = Guard::kRead, .tenant_scoped = true},
    {.method = "POST", .pattern = "/api/repos", .guard = Guard::kAdmin, .tenant_scoped = true},
    {.method = "GET", .pattern = "/api/repos/{id}", .guard = Guard::kRead, .tenant_scoped = true},
    {.method = "DELETE",
     .pattern = "/api/repos/{id}",
     .guard = Guard::kAdmin,
     .tenant_scoped = true},
    {.method = "POST",
     .pattern = "/api/repos/{id}/stop",
     .guard = Guard::kAdmin,
     .tenant_scoped = true},
    {.method = "GET", .pattern = "/metrics", .guard = Guard::kRead},
    {.method = "*", .pattern = "/events", .guard = Guard::kRead, .stream = true},
    {.method = "*", .pattern = "/health", .guard = Guard::kOpen},
    {.method = "GET", .pattern = "/openapi.json", .guard = Guard::kOpen},
    {.method = "GET",
     .pattern = "/api/repos/{id}/deployments",
     .guard = Guard::kRead,
     .tenant_scoped = true},
    {.method = "GET",
     .pattern = "/api/repos/{id}/hooks",
     .guard = Guard::kAdmin,
     .tenant_scoped = true},
    {.method = "POST",
     .pattern = "/api/repos/{id}/hooks/rotate",
     .guard = Guard::kAdmin,
     .tenant_scoped = true},
    {.method = "POST", .pattern = "/api/repos/{id}/hooks/push", .guard = Guard::kOpen},
    {.method = "GET", .pattern = "/ui", .guard = Guard::kOpenPath},
    {.method = "GET", .pattern = "/ui/", .guard = Guard::kOpenPath},
    {.method = "GET", .pattern = "/ui/{file}", .guard = Guard::kOpenPath},
};
// Takes the first row with the same pattern text whose method is equal or is the wildcard, so POST
// on "/events" finds the "*" row. HEAD is not mapped to GET: a HEAD lookup on a GET row yields
// null, as when the router answers itself. The pointer leads into kTable, which lives as long as
// the program.
const Rule* row(std::string_view method, std::string_view pattern) {
  for (const Rule& e : kTable) {
    if (e.pattern == pattern && (e.method == method || e.method == kAnyMethod)) return &e;
  }
  return nullptr;
}
// The rows a target reaches, by exact pattern: enough for these paths.
RouteFn routeFor(std::string_view pattern) {
  // The lambda keeps a view, not a copy, so the pattern's characters must outlive the returned
  // function. Callers pass literals or strings of a case table that is still in scope.
  return [pattern](std::string_view method) { return row(method, pattern); };
}

// Derives both the chosen row and the lookup from one pattern, so they cannot disagree. A pattern
// that is not in kTable, such as "/ui/app.js", gives a null row, and the lookup then finds nothing
// for other methods either.
Verdict check(const Access& access, const Request& request, std::string_view pattern) {
  return Check(access, request, row(request.method, pattern), kTable, routeFor(pattern));
}

// Returns a marker for an absent header, so a test can tell absent from present but empty. Names
// are compared with exact case, and the first match wins if a name occurs twice.
std::string header(const Verdict& v, std::string_view name) {
  for (const auto& [k, value] : v.headers) {
    if (k == name) return value;
  }
  return "<none>";
}

// One token of each scope, shared by the tests that need a token check. EXPECT is used because
// gtest's ASSERT macros return without a value and do not compile in a function that returns one.
// No host is listed here, so browser requests pass only under an address literal, localhost or the
// machine's own names.
Access tokens() {
  Access access;
  EXPECT_TRUE(access.AddToken("admin-secret", {.name = "a", .scope = Scope::kAdmin}));
  EXPECT_TRUE(access.AddToken("read-secret", {.name = "r", .scope = Scope::kRead}));
  EXPECT_TRUE(
      access.AddToken("alice-secret", {.name = "u", .scope = Scope::kUser, .user_id = "alice"}));
  return access;
}

TEST(AccessLoad, ReadsFileWithCommentsBlankLinesAndEveryScope) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "tokens";
  // The content mixes the layouts an operator may write: leading and trailing blanks, two blanks
  // between fields, tabs, a CRLF line end and an indented comment. If the carriage return were
  // kept, the stored token would be "t-read-1\r" and the lookup of "t-read-1" below would fail.
  testsupport::WriteFile(file,
                         "# operators\n\n  ops admin  t-admin-1 \nci\tread\tt-read-1\r\n"
                         "   # indented comment\nalice user:alice t-alice\n");
  // The variable and the file are set together, so the cases also show that tokens from both
  // sources are accepted side by side.
  model::Result<Access> access =
      Access::Load({.api_token = "env-admin", .api_tokens_file = file.string()});
  ASSERT_OK(access);
  EXPECT_TRUE(access->TokensRequired());
  struct Case {
    std::string token;
    std::string name;  // "" : not accepted
    Scope scope;
    std::string user;
  };
  // Besides the four configured tokens, the list tries near misses of "t-admin-1": one character
  // short, one too many, and another letter case. Only the exact bytes may match. The file token's
  // principal is named by its first field, the variable's by the variable.
  const Case cases[] = {
      {"t-admin-1", "ops", Scope::kAdmin, ""},
      {"t-read-1", "ci", Scope::kRead, ""},
      {"t-alice", "alice", Scope::kUser, "alice"},
      {"env-admin", "API_TOKEN", Scope::kAdmin, ""},
      {"t-admin", "", Scope::kAdmin, ""},
      {"t-admin-1x", "", Scope::kAdmin, ""},
      {"", "", Scope::kAdmin, ""},
      {"T-ADMIN-1", "", Scope::kAdmin, ""},
  };
  for (const Case& c : cases) {
    const Principal* p = access->Find(c.token);
    // The scope and user of a refused case are placeholders, so the loop stops here before
    // comparing them.
    if (c.name.empty()) {
      EXPECT_EQ(p, nullptr) << c.token;
      continue;
    }
    ASSERT_NE(p, nullptr) << c.token;
    EXPECT_EQ(p->name, c.name);
    EXPECT_EQ(p->scope, c.scope);
    EXPECT_EQ(p->user_id, c.user);
  }
}

TEST(AccessLoad, MalformedFileNamesFileAndLineButNeverTheToken) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "tokens";
  struct Case {
    std::string content;
    int line;
  };
  const Case cases[] = {
      {"ops admin s3cr3t-value extra\n", 1},
      {"# c\n\nops s3cr3t-value\n", 3},
      {"ops root s3cr3t-value\n", 1},
      {"ops user: s3cr3t-value\n", 1},
      {"a admin s3cr3t-value\nb read s3cr3t-value\n", 2},
      {"ok admin fine\nops superuser s3cr3t-value\n", 2},
  };
  for (const Case& c : cases) {
    testsupport::WriteFile(file, c.content);
    model::Result<Access> access = Access::Load({.api_tokens_file = file.string()});
    ASSERT_FALSE(access.has_value()) << c.content;
    const std::string& message = access.error().message;
    EXPECT_NE(message.find(file.string()), std::string::npos) << message;
    EXPECT_NE(message.find("line " + std::to_string(c.line) + ":"), std::string::npos) << message;
    // Searches for the beginning of the token only, so a message that quotes a shortened token
    // fails as well.
    EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
  }
  // A path inside the fresh directory that was never written, so the read fails whatever user runs
  // the test.
  model::Result<Access> missing = Access::Load({.api_tokens_file = (dir.path() / "no").string()});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("cannot be read"), std::string::npos);
}

// Settings that would open every route or refuse every token without a word stop the start
// instead, naming the setting and never the token.
TEST(AccessLoad, TokensThatCannotWorkAreRefused) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "tokens";
  struct Case {
    Settings settings;
    std::string file_content;  // written when the settings name the file
    std::string error;
  };
  const std::string f = file.string();
  // A line end at the edge of a token is reported as a blank, since the edges are judged before
  // the inside: "s3cr3t\n" gives the blank message, "s3c\r\nr3t" the control character one. In the
  // file a vertical tab does not separate fields: "s3c\vr3t" stays one token and is refused for
  // its control character, not for a fourth field. A file without a token line is an error even
  // when API_TOKEN is set.
  const Case cases[] = {
      {{.api_token = "s3cr3t "},
       "",
       "API_TOKEN begins or ends with a blank, which no request can send"},
      {{.api_token = " s3cr3t"},
       "",
       "API_TOKEN begins or ends with a blank, which no request can send"},
      {{.api_token = "s3cr3t\n"},
       "",
       "API_TOKEN begins or ends with a blank, which no request can send"},
      {{.api_token = "   "},
       "",
       "API_TOKEN begins or ends with a blank, which no request can send"},
      {{.api_token = "s3c\r\nr3t"},
       "",
       "API_TOKEN holds a control character, which no request can send"},
      {{.api_read_token = "\ts3cr3t"},
       "",
       "API_READ_TOKEN begins or ends with a blank, which no request can send"},
      {{.api_read_token = "s3cr3t\x7f"},
       "",
       "API_READ_TOKEN holds a control character, which no request can send"},
      {{.api_tokens_file = f},
       "# only comments\n\n   \n# s3cr3t\n",
       "API_TOKENS_FILE " + f + ": no token line (want lines: name scope token)"},
      {{.api_tokens_file = f},
       "",
       "API_TOKENS_FILE " + f + ": no token line (want lines: name scope token)"},
      {{.api_token = "fine", .api_tokens_file = f},
       "# none\n",
       "API_TOKENS_FILE " + f + ": no token line (want lines: name scope token)"},
      {{.api_tokens_file = f},
       "ops admin s3c\vr3t\n",
       "API_TOKENS_FILE " + f +
           " line 1: the token holds a control character, which no request can send"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The file is rewritten for each case that names it, so nothing is left over from the case
    // before.
    if (!c.settings.api_tokens_file.empty()) testsupport::WriteFile(file, c.file_content);
    model::Result<Access> access = Access::Load(c.settings);
    ASSERT_FALSE(access.has_value());
    // Compares the whole message, which also proves that no part of the token is in it.
    EXPECT_EQ(access.error().message, c.error);
  }
  // Blanks inside a token can be sent ("Bearer a b"), so they are kept.
  model::Result<Access> inner = Access::Load({.api_token = "a b"});
  ASSERT_OK(inner);
  EXPECT_NE(inner->Find("a b"), nullptr);
  EXPECT_FALSE(inner->TenantTokens());
  // Reuses the file path with a "user:" line. Together with the check above this shows both
  // answers of TenantTokens: an admin token alone is no tenant, a token bound to one user id is.
  testsupport::WriteFile(file, "alice user:alice tok-a\n");
  model::Result<Access> tenants = Access::Load({.api_tokens_file = f});
  ASSERT_OK(tenants);
  EXPECT_TRUE(tenants->TenantTokens());
}

TEST(AccessLoad, NothingConfiguredRequiresNothing) {
  model::Result<Access> access = Access::Load({});
  ASSERT_OK(access);
  EXPECT_FALSE(access->TokensRequired());
  EXPECT_EQ(access->Find(""), nullptr);
  // The request carries neither Origin nor Sec-Fetch-Site, so it does not count as a browser's,
  // and its empty Host is not held against it. With no tokens configured even a DELETE on an admin
  // row is then served.
  const Verdict v = check(*access, {.method = "DELETE", .path = "/api/repos/1"}, "/api/repos/{id}");
  EXPECT_EQ(v.status, 0u);
  EXPECT_TRUE(v.headers.empty());
}

TEST(AccessRequired, ScopeFollowsTheRowsGuardAndTheOpenPaths) {
  struct Case {
    std::string method;
    std::string pattern;  // "" : the router answers itself
    std::string path;
    Need need;
  };
  // Cases with a pattern follow the guard of their row. Cases without one have a null row, so the
  // answer comes from the method, the path and the table: HEAD on "/openapi.json" is open because
  // HEAD counts as GET there, while HEAD on the push hook is not, because that open row is for
  // POST. "/uix" needs a token because "/ui/{file}" covers only what follows the slash.
  const Case cases[] = {
      {"GET", "/api/repos", "/api/repos", Need::kRead},
      {"POST", "/api/repos", "/api/repos", Need::kAdmin},
      {"DELETE", "/api/repos/{id}", "/api/repos/4", Need::kAdmin},
      {"POST", "/api/repos/{id}/stop", "/api/repos/4/stop", Need::kAdmin},
      {"GET", "/metrics", "/metrics", Need::kRead},
      {"GET", "/api/repos/{id}/deployments", "/api/repos/4/deployments", Need::kRead},
      // It shows the push webhook's secret: not for a read token.
      {"GET", "/api/repos/{id}/hooks", "/api/repos/4/hooks", Need::kAdmin},
      {"POST", "/api/repos/{id}/hooks/rotate", "/api/repos/4/hooks/rotate", Need::kAdmin},
      {"POST", "/api/repos/{id}/hooks/push", "/api/repos/4/hooks/push", Need::kOpen},
      {"GET", "/events", "/events", Need::kRead},
      {"POST", "/events", "/events", Need::kRead},  // a stream whatever the method
      {"GET", "/health", "/health", Need::kOpen},
      {"POST", "/health", "/health", Need::kOpen},
      {"GET", "/openapi.json", "/openapi.json", Need::kOpen},
      {"OPTIONS", "", "/api/repos", Need::kOpen},
      {"GET", "", "/ui/app.js", Need::kOpen},
      {"GET", "", "/nowhere", Need::kAnyToken},
      {"PUT", "", "/api/repos", Need::kAnyToken},
      // The router's own answers on the paths of open rows: for the row's method (HEAD for
      // GET), and any method on the dashboard's paths.
      {"HEAD", "", "/openapi.json", Need::kOpen},
      {"POST", "", "/openapi.json", Need::kAnyToken},
      {"PUT", "", "/ui", Need::kOpen},
      {"POST", "", "/ui/", Need::kOpen},
      {"DELETE", "", "/ui/app.js", Need::kOpen},
      {"GET", "", "/ui/../api/repos", Need::kOpen},  // its redirect
      {"GET", "", "/uix", Need::kAnyToken},
      {"POST", "", "/api/repos/{id}/hooks/push", Need::kOpen},  // the pattern as a path
      {"HEAD", "", "/api/repos/{id}/hooks/push", Need::kAnyToken},
      {"GET", "", "/api/repos/{id}", Need::kAnyToken},
  };
  for (const Case& c : cases) {
    const Rule* r = c.pattern.empty() ? nullptr : row(c.method, c.pattern);
    // Stops on a pattern that finds no row. Otherwise a misspelt pattern would turn into a null
    // row and test the router's own answers instead.
    ASSERT_TRUE(c.pattern.empty() || r != nullptr) << c.pattern;
    EXPECT_EQ(Required(r, c.method, c.path, kTable), c.need) << c.method << " " << c.path;
  }
}

TEST(AccessCheck, TokensAndScopes) {
  const Access access = tokens();
  struct Case {
    std::string method;
    std::string pattern;
    std::string authorization;
    std::string access_token;
    unsigned status;
  };
  // The scheme is matched without regard to case and may be followed by more than one blank, so
  // "bearer  admin-secret" is accepted, while a valid token under "Basic" is not. An unknown or
  // absent token gives 401; a known one whose scope is too narrow gives 403. The user token may
  // DELETE on a tenant scoped row, yet gets 403 on "/metrics" and "/events", which are not tenant
  // scoped.
  const Case cases[] = {
      {"GET", "/api/repos", "", "", 401},
      {"GET", "/api/repos", "Bearer nope", "", 401},
      {"GET", "/api/repos", "Basic admin-secret", "", 401},
      {"GET", "/api/repos", "Bearer", "", 401},
      {"GET", "/api/repos", "Bearer read-secret", "", 0},
      {"GET", "/api/repos", "bearer  admin-secret", "", 0},
      {"POST", "/api/repos", "Bearer read-secret", "", 403},
      {"POST", "/api/repos", "Bearer admin-secret", "", 0},
      {"GET", "/events", "", "read-secret", 0},
      {"GET", "/events", "", "nope", 401},
      {"GET", "/api/repos", "", "read-secret", 401},  // only streams take the query
      {"GET", "/health", "", "", 0},
      {"GET", "/openapi.json", "", "", 0},
      {"GET", "/api/repos", "Bearer alice-secret", "", 0},
      {"DELETE", "/api/repos/{id}", "Bearer alice-secret", "", 0},
      {"GET", "/metrics", "Bearer alice-secret", "", 403},  // keeps to no user's records
      {"GET", "/events", "Bearer alice-secret", "", 403},
  };
  for (const Case& c : cases) {
    // The pattern doubles as the path, which is enough here because the row's guard decides. No
    // Origin is sent, so the Host and cross-site rules stay out of the way.
    const Verdict v = check(access,
                            {.method = c.method,
                             .path = c.pattern,
                             .authorization = c.authorization,
                             .access_token = c.access_token},
                            c.pattern);
    EXPECT_EQ(v.status, c.status) << c.method << " " << c.pattern << " " << c.authorization;
    // Only the 401 reply asks for credentials through WWW-Authenticate, and its message differs
    // from that of a 403, so a client can tell a missing or unknown token from one that may not do
    // this.
    if (v.status == 401) {
      EXPECT_EQ(v.message, "unauthorized");
      EXPECT_EQ(header(v, "WWW-Authenticate"), "Bearer realm=\"korvane\"");
    }
    if (v.status == 403) {
      EXPECT_EQ(v.message, "forbidden");
    }
    if (v.status == 0 && !c.authorization.empty() && c.pattern != "/health") {
      ASSERT_TRUE(v.principal.has_value());
    }
  }
  const Verdict alice =
      check(access, {.method = "GET", .path = "/api/repos", .authorization = "Bearer alice-secret"},
            "/api/repos");
  ASSERT_TRUE(alice.principal.has_value());
  EXPECT_EQ(alice.principal->user_id, "alice");
}

TEST(AccessCheck, CrossOriginWritesRefused) {
  // "*" stands beside a listed name to show that it opens reads only: writes from other origins
  // must still fail. Listing "api" gets the cases past the Host rule, which comes first and would
  // refuse them with another message.
  model::Result<Access> loaded =
      Access::Load({.cors_origins = "https://app.example, *", .allowed_hosts = "api"});
  ASSERT_OK(loaded);
  const Access& access = *loaded;
  struct Case {
    std::string method;
    std::optional<std::string> origin;
    std::string sec_fetch_site;
    std::string host;
    bool refused;
  };
  const Case cases[] = {
      {"POST", std::nullopt, "", "api:8080", false},  // curl, SDKs
      {"POST", "http://evil.example", "", "api:8080", true},
      {"DELETE", "http://evil.example", "", "api:8080", true},
      {"PUT", "http://evil.example", "", "api:8080", true},
      {"PATCH", "http://evil.example", "", "api:8080", true},
      {"POST", "null", "", "api:8080", true},
      {"POST", "", "", "api:8080", true},
      {"POST", "http://api:8080", "", "api:8080", false},
      {"POST", "https://API:8080", "same-origin", "api:8080", false},
      {"POST", "http://api:8081", "same-site", "api:8080", true},
      {"POST", std::nullopt, "cross-site", "api:8080", true},
      {"POST", "http://api:8080", "cross-site", "api:8080", true},
      {"POST", "https://app.example", "cross-site", "api:8080", false},  // listed by name
      {"GET", "http://evil.example", "cross-site", "api:8080", false},   // a read
  };
  for (const Case& c : cases) {
    // The request holds views, and value_or returns a temporary string that lives until this full
    // expression ends. Building the Request in a statement of its own would leave its origin
    // dangling.
    const Verdict v = check(access,
                            {.method = c.method,
                             .path = "/api/repos",
                             .origin = c.origin.value_or(""),
                             .has_origin = c.origin.has_value(),
                             .sec_fetch_site = c.sec_fetch_site,
                             .host = c.host},
                            "/api/repos");
    EXPECT_EQ(v.status, c.refused ? 403u : 0u) << c.method << " " << c.origin.value_or("-");
    if (c.refused) {
      EXPECT_EQ(v.message, "cross-origin request refused");
      EXPECT_TRUE(v.headers.empty());
    }
  }
}

// The Host field a browser's request may carry: IP literals, localhost, this machine's names
// and the listed ones; any other name is what a DNS rebinding page would send.
TEST(AccessCheck, HostsABrowserMayUse) {
  // The buffer is zeroed and its last byte is withheld from gethostname, so the name is terminated
  // even if it had to be cut.
  std::array<char, 256> name{};
  ASSERT_EQ(::gethostname(name.data(), name.size() - 1), 0);
  const std::string own(name.data());
  std::string own_upper = own;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : own_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The entries are deliberately untidy: blanks around a name, capitals, a trailing dot, a port
  // and an empty item. Each name is reduced to its bare form, so " App.Example.com. " admits
  // "app.example.com:8080", and "deploy.internal:8443" admits "deploy.internal" without a port.
  model::Result<Access> listed =
      Access::Load({.allowed_hosts = " App.Example.com. , deploy.internal:8443,,10.0.0.1"});
  ASSERT_OK(listed);
  struct Case {
    std::string host;
    bool allowed;
  };
  // Names are compared whole, so "localhost.attacker.example" gains nothing from its beginning,
  // and listing "app.example.com" does not admit "example.com". Several colons are accepted only
  // in an address: "::1" passes, "localhost:80:80" does not. Brackets must be closed, hold an
  // address and be followed by nothing but a port, and a port must be a number.
  const Case cases[] = {
      {"127.0.0.1:8080", true},
      {"127.0.0.1", true},
      {"127.0.0.1.", true},
      {"192.168.4.20:80", true},
      {"[::1]:8080", true},
      {"[::1]", true},
      {"[2001:db8::7]:443", true},
      {"::1", true},  // without brackets: still an address literal
      {"localhost:8080", true},
      {"LocalHost.", true},
      {own + ":8080", true},
      {own_upper, true},
      {own + ".", true},
      {"app.example.com:8080", true},  // listed
      {"APP.EXAMPLE.COM", true},
      {"deploy.internal", true},
      {"rebind.attacker.example:8080", false},
      {"rebind.attacker.example", false},
      {"example.com", false},
      {"localhost.attacker.example", false},
      {"127.0.0.1.attacker.example", false},
      {"", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[evil.example]:80", false},
      {"localhost:80:80", false},
      {"localhost:http", false},
      {":8080", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listed->HostAllowed(c.host), c.allowed) << "'" << c.host << "'";
  }
  EXPECT_FALSE(Access().HostAllowed("app.example.com"));  // listed in the other only
  model::Result<Access> any = Access::Load({.allowed_hosts = "a.example, *"});
  ASSERT_OK(any);
  EXPECT_TRUE(any->HostAllowed("rebind.attacker.example:8080"));
  // With "*" even the empty field passes, though it is refused under a list of names.
  EXPECT_TRUE(any->HostAllowed(""));
}

// A browser's request under a foreign Host is refused on every path and method, before the
// token and the cross-site checks; a request without Origin or Sec-Fetch-Site is not.
TEST(AccessCheck, BrowserRequestsUnderAForeignHostRefused) {
  const std::string rebound = "rebind.attacker.example:8080";
  // Origin and Host agree, as they do on a rebound page, so the same-origin comparison would let
  // these writes through. Only the Host rule can refuse them.
  const std::string origin = "http://" + rebound;
  struct Case {
    std::string method, path, pattern;
    std::optional<std::string> origin;
    std::string sec_fetch_site;
    std::string host;
    std::string authorization;
    unsigned status;
  };
  // Either header alone marks a browser, so the GET cases without Origin are still refused for
  // their Sec-Fetch-Site. "/ui/app.js" is no pattern of the table and runs with a null row, which
  // shows that the rule also covers what the router answers itself. The last case uses an allowed
  // Host with a foreign Origin, so its 403 comes from the next rule.
  const Case cases[] = {
      {"POST", "/api/repos", "/api/repos", origin, "same-origin", rebound, "", 403},
      {"DELETE", "/api/repos/1", "/api/repos/{id}", origin, "", rebound, "", 403},
      {"GET", "/api/repos", "/api/repos", std::nullopt, "same-origin", rebound, "", 403},
      {"GET", "/events", "/events", std::nullopt, "same-origin", rebound, "", 403},
      {"GET", "/ui/app.js", "/ui/app.js", std::nullopt, "same-origin", rebound, "", 403},
      {"GET", "/health", "/health", origin, "", rebound, "", 403},
      {"OPTIONS", "/api/repos", "/api/repos", origin, "", rebound, "", 403},
      // Origin without a Host field.
      {"POST", "/api/repos", "/api/repos", "http://127.0.0.1:8080", "", "", "", 403},
      // Before the token check: a valid token does not help, a missing one is not asked for.
      {"GET", "/api/repos", "/api/repos", origin, "", rebound, "Bearer admin-secret", 403},
      // Not from a browser: as before.
      {"POST", "/api/repos", "/api/repos", std::nullopt, "", rebound, "Bearer admin-secret", 0},
      {"GET", "/api/repos", "/api/repos", std::nullopt, "", "", "", 401},
      // Under the machine's own address the usual rules follow.
      {"POST", "/api/repos", "/api/repos", "http://127.0.0.1:8080", "same-origin", "127.0.0.1:8080",
       "Bearer admin-secret", 0},
      {"GET", "/api/repos", "/api/repos", "http://localhost:8080", "", "localhost:8080", "", 401},
      {"POST", "/api/repos", "/api/repos", origin, "cross-site", "[::1]:8080",
       "Bearer admin-secret", 403},  // then the cross-site refusal
  };
  const Access access = tokens();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " Host '" + c.host + "'");
    const Verdict v = check(access,
                            {.method = c.method,
                             .path = c.path,
                             .authorization = c.authorization,
                             .origin = c.origin.value_or(""),
                             .has_origin = c.origin.has_value(),
                             .sec_fetch_site = c.sec_fetch_site,
                             .host = c.host},
                            c.pattern);
    EXPECT_EQ(v.status, c.status);
    // Leaves out the one refusal that comes from the cross-site rule and has a different message.
    if (v.status == 403 && c.host != "[::1]:8080") {
      EXPECT_EQ(v.message, "host not allowed");
      EXPECT_TRUE(v.headers.empty());
    }
  }
  // ALLOWED_HOSTS=* turns the rule off.
  model::Result<Access> any = Access::Load({.allowed_hosts = "*"});
  ASSERT_OK(any);
  // The same kind of request that was refused above is now served: the Host is accepted, Origin
  // equals it, and this Access has no tokens to ask for.
  EXPECT_EQ(check(*any,
                  {.method = "POST",
                   .path = "/api/repos",
                   .origin = origin,
                   .has_origin = true,
                   .host = rebound},
                  "/api/repos")
                .status,
            0u);
}

TEST(AccessCheck, CorsRepliesAndPreflight) {
  // The Host rule is not what this test is about: every host is allowed.
  model::Result<Access> loaded =
      Access::Load({.cors_origins = "https://app.example/", .allowed_hosts = "*"});
  ASSERT_OK(loaded);
  const Access& access = *loaded;
  // A listed origin's preflight on a path with GET and POST rows.
  Verdict v = check(access,
                    {.method = "OPTIONS",
                     .path = "/api/repos",
                     .origin = "https://app.example",
                     .has_origin = true,
                     .request_method = "POST"},
                    "/api/repos");
  EXPECT_EQ(v.status, 204u);
  EXPECT_EQ(header(v, "Access-Control-Allow-Origin"), "https://app.example");
  // The methods are those for which the table has a row on this target, not just the one asked
  // for. The lookup is made per method, so "/api/repos" gives GET and POST, and "/api/repos/{id}"
  // below gives GET and DELETE.
  EXPECT_EQ(header(v, "Access-Control-Allow-Methods"), "GET, POST");
  EXPECT_EQ(header(v, "Access-Control-Allow-Headers"),
            "Authorization, Content-Type, Last-Event-ID");
  // The reply depends on the Origin field, so a shared cache must not hand it to a page from
  // another origin.
  EXPECT_EQ(header(v, "Vary"), "Origin");
  EXPECT_NE(header(v, "Access-Control-Max-Age"), "<none>");
  v = check(access,
            {.method = "OPTIONS",
             .path = "/api/repos/1",
             .origin = "https://app.example",
             .has_origin = true,
             .request_method = "DELETE"},
            "/api/repos/{id}");
  EXPECT_EQ(header(v, "Access-Control-Allow-Methods"), "GET, DELETE");
  // Other origins, or no Access-Control-Request-Method: the router's answer as before.
  for (const Request& r : {Request{.method = "OPTIONS",
                          .path = "/api/repos",
                          .origin = "https://other.example",
                          .has_origin = true,
                          .request_method = "POST"},
                           Request{.method = "OPTIONS",
                           .path = "/api/repos",
                           .origin = "https://app.example",
                           .has_origin = true}}) {
    v = check(access, r, "/api/repos");
    // Status 0 passes the request on to the router. The listed origin still gets its
    // Access-Control-Allow-Origin, because only the preflight reply depends on
    // Access-Control-Request-Method.
    EXPECT_EQ(v.status, 0u);
    EXPECT_EQ(header(v, "Access-Control-Allow-Methods"), "<none>");
    EXPECT_EQ(header(v, "Access-Control-Allow-Origin"),
              r.origin == "https://app.example" ? "https://app.example" : "<none>");
  }
  // A listed origin's request gets its origin back; another gets nothing.
  v = check(
      access,
      {.method = "POST", .path = "/api/repos", .origin = "https://app.example", .has_origin = true},
      "/api/repos");
  EXPECT_EQ(v.status, 0u);
  EXPECT_EQ(header(v, "Access-Control-Allow-Origin"), "https://app.example");
  v = check(access,
            {.method = "GET",
             .path = "/api/repos",
             .origin = "https://other.example",
             .has_origin = true},
            "/api/repos");
  // The read itself is served; without the header the browser keeps the reply from the page that
  // asked.
  EXPECT_TRUE(v.headers.empty());

  // "*": reads from anywhere, preflight for reads only, writes still refused.
  model::Result<Access> star = Access::Load({.cors_origins = "*", .allowed_hosts = "*"});
  ASSERT_OK(star);
  v = check(
      *star,
      {.method = "GET", .path = "/api/repos", .origin = "https://x.example", .has_origin = true},
      "/api/repos");
  // An origin admitted only through "*" gets the star itself, not its own name as a listed one
  // does.
  EXPECT_EQ(header(v, "Access-Control-Allow-Origin"), "*");
  v = check(*star,
            {.method = "OPTIONS",
             .path = "/api/repos",
             .origin = "https://x.example",
             .has_origin = true,
             .request_method = "GET"},
            "/api/repos");
  EXPECT_EQ(v.status, 204u);
  // The path has a POST row too, but under "*" a write would be refused, so the preflight must not
  // offer it.
  EXPECT_EQ(header(v, "Access-Control-Allow-Methods"), "GET");
  v = check(
      *star,
      {.method = "POST", .path = "/api/repos", .origin = "https://x.example", .has_origin = true},
      "/api/repos");
  // No token is configured and every host is allowed, so this 403 can only come from the
  // cross-site rule.
  EXPECT_EQ(v.status, 403u);
}

}  // namespace
}  // namespace korvane::auth
