#include "internal/urlpolicy/policy.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "internal/model/json.h"

namespace korvane::urlpolicy {
namespace {

constexpr std::pair<std::string_view, Scheme> kNamed[] = {
    {"https", Scheme::kHTTPS}, {"http", Scheme::kHTTP}, {"ssh", Scheme::kSSH},
    {"git", Scheme::kGit},     {"file", Scheme::kFile},
};

bool isSchemeChar(bool first, char c) {
  const bool alnum = std::isalnum(static_cast<unsigned char>(c)) != 0;
  return alnum || (!first && (c == '+' || c == '-' || c == '.'));
}

// The length of the run of scheme characters that starts `url`.
std::size_t schemeLength(std::string_view url) {
  std::size_t n = 0;
  while (n < url.size() && isSchemeChar(n == 0, url[n])) ++n;
  return n;
}

std::string percentDecoded(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "host", "host:port", "[v6]" or "[v6]:port" to the bare host.
std::string_view withoutPort(std::string_view hostport) {
  if (hostport.starts_with('[')) {
    const std::size_t close = hostport.find(']');
    return hostport.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  }
  return hostport.substr(0, hostport.find(':'));
}

// The hosts of "[user@]hostport": after the last "@" and, when there are several, after the
// first one too.
std::vector<std::string> hostsOf(std::string_view authority, bool scp_like) {
  std::vector<std::string> hosts;
  // rfind gives npos without an "@", and npos + 1 is 0: the whole authority.
  std::vector<std::string_view> candidates = {authority.substr(authority.rfind('@') + 1)};
  const std::size_t first_at = authority.find('@');
  if (first_at != authority.rfind('@')) candidates.push_back(authority.substr(first_at + 1));
  for (std::string_view hostport : candidates) {
    in6_addr v6{};
    // The scp-like form writes a bare IPv6 address in brackets with nothing after them.
    std::string_view host = scp_like && inet_pton(AF_INET6, std::string(hostport).c_str(), &v6) == 1
                                ? hostport
                                : withoutPort(hostport);
    hosts.push_back(percentDecoded(host));
  }
  return hosts;
}

std::string joinNames(const std::vector<Scheme>& schemes, std::string_view sep) {
  std::string out;
  for (const Scheme s : schemes) {
    if (!out.empty()) out += sep;
    out += SchemeName(s);
  }
  return out;
}

}  // namespace

std::optional<std::string> HostReason(std::string_view label, const std::string& host,
                                      const Resolver& resolve) {
  const std::string quoted = model::json::Quote(host);
  if (host.empty()) return fmt::format("{} has no host", label);
  model::Result<std::vector<Address>> addresses = resolve(host);
  if (!addresses || addresses->empty()) {
    return fmt::format("{} host {} does not resolve", label, quoted);
  }
  for (const Address& a : *addresses) {
    const std::optional<std::string_view> kind = NonPublicKind(a);
    if (!kind) continue;
    const std::string text = AddressText(a);
    const char* article = (*kind)[0] == 'u' ? "an" : "a";
    if (text == host)
      return fmt::format("{} host {} is {} {} address", label, quoted, article, *kind);
    return fmt::format("{} host {} resolves to {} {} address ({})", label, quoted, article, *kind,
                       text);
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> hostReason(const std::string& host, const Resolver& resolve) {
  return HostReason("repo_url", host, resolve);
}

// "true"/"false" and their usual spellings, any case.
std::optional<bool> parseFlag(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view on : {"1", "true", "yes", "on"}) {
    if (lower == on) return true;
  }
  for (std::string_view off : {"0", "false", "no", "off"}) {
    if (lower == off) return false;
  }
  return std::nullopt;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

namespace fs = std::filesystem;

// The suffixes git tries after a local repository's name, in its order (a directory, then a
// bundle file), and the "gitdir: <path>" files it follows.
constexpr std::string_view kGitSuffixes[] = {"", "/.git", ".git/.git", ".git", ".bundle"};

// True when git, given `url`, would find something to clone on this machine under it: git
// tries any URL as a path first, so an existing "host:path" is cloned from the disk.
bool existsLocally(std::string_view url) {
  if (url.empty()) return false;
  for (std::string_view suffix : kGitSuffixes) {
    struct stat st {};
    const std::string candidate = std::string(url) + std::string(suffix);
    if (::stat(candidate.c_str(), &st) == 0) return true;
  }
  return false;
}

// The path git reads for a local URL: "file://<host>/<path>" names /<path> (git ignores the
// host) with its escapes decoded; any other local form is the path as written.
std::string localPathOf(std::string_view url) {
  if (!url.starts_with("file://")) return std::string(url);
  const std::string_view rest = url.substr(7);
  const std::size_t slash = rest.find('/');
  return slash == std::string_view::npos ? std::string() : percentDecoded(rest.substr(slash));
}

fs::path absoluteNormal(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  abs = abs.lexically_normal();
  // "/a/b/" and "/a/b" name the same directory.
  if (abs.has_relative_path() && !abs.has_filename()) abs = abs.parent_path();
  return abs;
}

// `p` with every symbolic link on the way resolved, as far as the path exists.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(p, ec);
  return ec ? p : absoluteNormal(out);
}

// The first name below `dir` on the way to `p`, or nothing when `p` is not `dir` or below it;
// empty when `p` is `dir` itself.
std::optional<std::string> entryBelow(const fs::path& p, const fs::path& dir) {
  auto pi = p.begin();
  for (auto di = dir.begin(); di != dir.end(); ++di, ++pi) {
    if (pi == p.end() || *pi != *di) return std::nullopt;
  }
  return pi == p.end() ? std::string() : pi->string();
}

// "repo-<id>", a record's clone, or "repo-<id>-<preview>", a preview environment's.
bool isCloneDirName(std::string_view name) {
  if (!name.starts_with("repo-")) return false;
  name.remove_prefix(5);
  const auto digits =
      std::find_if(name.begin(), name.end(), [](char c) { return c < '0' || c > '9'; });
  if (digits == name.begin()) return false;
  if (digits == name.end()) return true;
  const std::string_view preview(digits + 1, name.end());
  return *digits == '-' && !preview.empty() && preview.front() >= 'a' && preview.front() <= 'z' &&
         std::all_of(preview.begin(), preview.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
         });
}

// What `p` (absolute, lexically normal) is inside of, or nothing.
std::optional<std::string_view> protectedPlace(const fs::path& p, const ServerPaths& paths) {
  for (const fs::path& work : {fs::path(paths.work_dir), resolved(paths.work_dir)}) {
    const std::optional<std::string> entry = entryBelow(p, work);
    if (entry && isCloneDirName(*entry)) return "a clone directory";
  }
  const std::pair<const std::string*, std::string_view> dirs[] = {
      {&paths.database_dir, "the database directory"},
      {&paths.migrations_dir, "the migrations directory"}};
  for (const auto& [dir, name] : dirs) {
    if (dir->empty()) continue;
    if (entryBelow(p, *dir) || entryBelow(p, resolved(*dir))) return name;
  }
  return std::nullopt;
}

// The directory a "gitdir: <path>" file names, or nothing for any other file.
std::optional<fs::path> gitdirTarget(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  if (!std::getline(in, line) || !line.starts_with("gitdir: ")) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  const fs::path target(line.substr(8));
  return absoluteNormal(target.is_absolute() ? target : file.parent_path() / target);
}

// Where git would read `path` from, lexically and with the links resolved, for each name
// it tries, is checked against the service's directories.
std::optional<std::string_view> localPathPlace(const std::string& path, const ServerPaths& paths) {
  if (path.empty()) return std::nullopt;
  const fs::path base = absoluteNormal(path);
  for (std::string_view suffix : kGitSuffixes) {
    const fs::path candidate = absoluteNormal(base.string() + std::string(suffix));
    const fs::path real = resolved(candidate);
    for (const fs::path& p : {candidate, real}) {
      if (std::optional<std::string_view> place = protectedPlace(p, paths)) return place;
    }
    if (std::optional<fs::path> target = gitdirTarget(real)) {
      for (const fs::path& p : {*target, resolved(*target)}) {
        if (std::optional<std::string_view> place = protectedPlace(p, paths)) return place;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view SchemeName(Scheme scheme) {
  for (const auto& [name, s] : kNamed) {
    if (s == scheme) return name;
  }
  return "other";
}

Classified Classify(std::string_view url) {
  const std::size_t n = schemeLength(url);
  const std::string_view prefix = url.substr(0, n);
  if (n > 0 && url.substr(n).starts_with("::")) {
    // A helper named like a transport ("https::https://...") fetches from the address's host.
    return {.scheme = Scheme::kOther,
            .name = std::string(prefix),
            .hosts = Classify(url.substr(n + 2)).hosts};
  }
  if (n > 0 && url.substr(n).starts_with("://")) {
    Scheme scheme = Scheme::kOther;
    for (const auto& [name, s] : kNamed) {
      if (prefix == name) scheme = s;
    }
    if (prefix == "git+ssh" || prefix == "ssh+git") scheme = Scheme::kSSH;
    Classified c{.scheme = scheme, .name = std::string(prefix)};
    // Unknown schemes too: git has curl-based helpers for some (ftp, ftps).
    if (scheme != Scheme::kFile) {
      std::string_view rest = url.substr(n + 3);
      c.hosts = hostsOf(rest.substr(0, rest.find_first_of("/?#")), false);
    }
    return c;
  }
  const std::size_t colon = url.find(':');
  const std::size_t slash = url.find('/');
  if (colon == std::string_view::npos || slash < colon) {
    return {.scheme = Scheme::kFile, .name = "file"};
  }
  // "[user@]host:path"; a bracketed host ("[::1]:path") ends at its bracket.
  std::string_view hostpart = url.substr(0, colon);
  if (url.starts_with('[')) {
    const std::size_t close = url.find("]:");
    if (close != std::string_view::npos) hostpart = url.substr(1, close - 1);
  }
  return {.scheme = Scheme::kSSH, .name = "ssh", .hosts = hostsOf(hostpart, true)};
}

std::optional<std::string> Policy::Check(std::string_view url, const Resolver& resolve) const {
  if (Default()) return std::nullopt;
  Classified c = Classify(url);
  // With tenants, what git would clone from the disk counts as the local form it is.
  if (tenant_paths_ && c.scheme != Scheme::kFile && existsLocally(url)) {
    c = Classified{.scheme = Scheme::kFile, .name = "file"};
  }
  if (schemes_ && std::find(schemes_->begin(), schemes_->end(), c.scheme) == schemes_->end()) {
    return fmt::format("repo_url scheme {} is not allowed (allowed: {})",
                       model::json::Quote(c.name), joinNames(*schemes_, ", "));
  }
  if (std::optional<std::string> refused = CheckLocal(url)) return refused;
  if (allow_private_hosts_) return std::nullopt;
  for (const std::string& host : c.hosts) {
    if (std::optional<std::string> reason = hostReason(host, resolve)) return reason;
  }
  return std::nullopt;
}

bool Policy::fileNamed() const {
  return schemes_ &&
         std::find(schemes_->begin(), schemes_->end(), Scheme::kFile) != schemes_->end();
}

void Policy::KeepTenantsOffLocalPaths(ServerPaths paths) {
  for (std::string* dir : {&paths.work_dir, &paths.database_dir, &paths.migrations_dir}) {
    if (!dir->empty()) *dir = absoluteNormal(*dir).string();
  }
  tenant_paths_ = std::move(paths);
}

std::optional<std::string> Policy::CheckLocal(std::string_view url) const {
  if (!tenant_paths_) return std::nullopt;
  const Classified c = Classify(url);
  if (c.scheme != Scheme::kFile && !existsLocally(url)) return std::nullopt;
  if (!fileNamed()) {
    if (schemes_) {
      return fmt::format(R"(repo_url scheme "file" is not allowed (allowed: {}))",
                         joinNames(*schemes_, ", "));
    }
    return R"(repo_url scheme "file" is not allowed with tenant tokens unless REPO_URL_SCHEMES names it)";
  }
  const std::string path = c.scheme == Scheme::kFile ? localPathOf(url) : std::string(url);
  if (std::optional<std::string_view> place = localPathPlace(path, *tenant_paths_)) {
    return fmt::format("repo_url path {} is inside {}", model::json::Quote(path), *place);
  }
  return std::nullopt;
}

std::vector<std::string> Policy::GitEnvironment() const {
  std::vector<std::string> env;
  if (schemes_) env.push_back("GIT_ALLOW_PROTOCOL=" + joinNames(*schemes_, ":"));
  std::vector<std::pair<std::string_view, std::string_view>> config;
  if (!allow_private_hosts_) config.emplace_back("http.followRedirects", "false");
  if (tenant_paths_ && !schemes_) {
    // Records registered before the rule, submodules and redirects meet git's own refusal.
    config.emplace_back("protocol.file.allow", "never");
    // A GIT_ALLOW_PROTOCOL of the service's environment overrides every protocol.*.allow.
    if (const char* given = std::getenv("GIT_ALLOW_PROTOCOL")) {
      std::string kept;
      std::string_view rest = given;
      while (true) {
        const std::size_t colon = rest.find(':');
        const std::string_view item = rest.substr(0, colon);
        if (!item.empty() && item != "file") {
          if (!kept.empty()) kept += ':';
          kept += item;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
      env.push_back("GIT_ALLOW_PROTOCOL=" + kept);
    }
  }
  if (!config.empty()) {
    // Appended after the configuration entries the environment may already pass to git.
    long count = 0;
    if (const char* given = std::getenv("GIT_CONFIG_COUNT")) count = std::max(0L, std::atol(given));
    for (const auto& [key, value] : config) {
      env.push_back(fmt::format("GIT_CONFIG_KEY_{}={}", count, key));
      env.push_back(fmt::format("GIT_CONFIG_VALUE_{}={}", count, value));
      ++count;
    }
    env.push_back(fmt::format("GIT_CONFIG_COUNT={}", count));
  }
  return env;
}

model::Result<Policy> ParsePolicy(std::string_view schemes, std::string_view allow_private_hosts) {
  bool allow_private = true;
  if (!allow_private_hosts.empty()) {
    const std::optional<bool> flag = parseFlag(allow_private_hosts);
    if (!flag) {
      return model::Fail(
          fmt::format("ALLOW_PRIVATE_HOSTS {} is not a yes or no (true/false, 1/0, yes/no, on/off)",
                      model::json::Quote(allow_private_hosts)));
    }
    allow_private = *flag;
  }
  if (trimmed(schemes).empty()) return Policy(std::nullopt, allow_private);
  std::vector<Scheme> allowed;
  while (true) {
    const std::size_t comma = schemes.find(',');
    const std::string_view item = trimmed(schemes.substr(0, comma));
    if (!item.empty()) {
      const auto* named = std::find_if(std::begin(kNamed), std::end(kNamed),
                                       [&](const auto& n) { return n.first == item; });
      if (named == std::end(kNamed)) {
        return model::Fail(fmt::format(
            "REPO_URL_SCHEMES names an unknown scheme {} (known: https, http, ssh, git, file)",
            model::json::Quote(item)));
      }
      if (std::find(allowed.begin(), allowed.end(), named->second) == allowed.end()) {
        allowed.push_back(named->second);
      }
    }
    if (comma == std::string_view::npos) break;
    schemes.remove_prefix(comma + 1);
  }
  if (allowed.empty()) return model::Fail("REPO_URL_SCHEMES names no scheme");
  return Policy(std::move(allowed), allow_private);
}

}  // namespace korvane::urlpolicy
