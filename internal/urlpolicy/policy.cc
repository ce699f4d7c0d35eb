#include "internal/urlpolicy/policy.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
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

std::optional<std::string> hostReason(const std::string& host, const Resolver& resolve) {
  const std::string quoted = model::json::Quote(host);
  if (host.empty()) return "repo_url has no host";
  model::Result<std::vector<Address>> addresses = resolve(host);
  if (!addresses || addresses->empty()) {
    return fmt::format("repo_url host {} does not resolve", quoted);
  }
  for (const Address& a : *addresses) {
    const std::optional<std::string_view> kind = NonPublicKind(a);
    if (!kind) continue;
    const std::string text = AddressText(a);
    const char* article = (*kind)[0] == 'u' ? "an" : "a";
    if (text == host)
      return fmt::format("repo_url host {} is {} {} address", quoted, article, *kind);
    return fmt::format("repo_url host {} resolves to {} {} address ({})", quoted, article, *kind,
                       text);
  }
  return std::nullopt;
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

// One entry of IANA's special-purpose address registries: a block, whether the registry calls
// it globally reachable ("True"; "False" and "N/A" are not), and the word the refusal uses.
struct SpecialBlock {
  std::array<std::uint8_t, 16> prefix{};
  int bits = 0;
  bool global = false;
  std::string_view kind{};
};

constexpr SpecialBlock v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int bits,
                          bool global, std::string_view kind) {
  return {.prefix = {a, b, c, d}, .bits = bits, .global = global, .kind = kind};
}

// The IANA IPv4 Special-Purpose Address Registry, last updated 2020-09-04
// (https://www.iana.org/assignments/iana-ipv4-special-registry/). Multicast (224.0.0.0/4) is
// not in it and is refused beside it.
constexpr SpecialBlock kIPv4Special[] = {
    v4(0, 0, 0, 0, 8, false, "unspecified"),  // "this network"
    v4(0, 0, 0, 0, 32, false, "unspecified"),
    v4(10, 0, 0, 0, 8, false, "private"),
    v4(100, 64, 0, 0, 10, false, "shared"),
    v4(127, 0, 0, 0, 8, false, "loopback"),
    v4(169, 254, 0, 0, 16, false, "link-local"),
    v4(172, 16, 0, 0, 12, false, "private"),
    v4(192, 0, 0, 0, 24, false, "special-purpose"),    // IETF protocol assignments
    v4(192, 0, 0, 0, 29, false, "special-purpose"),    // IPv4 service continuity prefix
    v4(192, 0, 0, 8, 32, false, "special-purpose"),    // IPv4 dummy address
    v4(192, 0, 0, 9, 32, true, "special-purpose"),     // port control protocol anycast
    v4(192, 0, 0, 10, 32, true, "special-purpose"),    // TURN anycast
    v4(192, 0, 0, 170, 32, false, "special-purpose"),  // NAT64/DNS64 discovery
    v4(192, 0, 0, 171, 32, false, "special-purpose"),
    v4(192, 0, 2, 0, 24, false, "documentation"),      // TEST-NET-1
    v4(192, 31, 196, 0, 24, true, "special-purpose"),  // AS112-v4
    v4(192, 52, 193, 0, 24, true, "special-purpose"),  // AMT
    v4(192, 88, 99, 0, 24, false, "special-purpose"),  // deprecated 6to4 relay anycast: N/A
    v4(192, 168, 0, 0, 16, false, "private"),
    v4(192, 175, 48, 0, 24, true, "special-purpose"),  // direct delegation AS112 service
    v4(198, 18, 0, 0, 15, false, "benchmarking"),
    v4(198, 51, 100, 0, 24, false, "documentation"),  // TEST-NET-2
    v4(203, 0, 113, 0, 24, false, "documentation"),   // TEST-NET-3
    v4(240, 0, 0, 0, 4, false, "reserved"),
    v4(255, 255, 255, 255, 32, false, "broadcast"),
};

// The IANA IPv6 Special-Purpose Address Registry, last updated 2024-10-22
// (https://www.iana.org/assignments/iana-ipv6-special-registry/). Multicast (ff00::/8) and the
// deprecated site-local fec0::/10 are not in it and are refused beside it.
constexpr SpecialBlock kIPv6Special[] = {
    {.prefix = {}, .bits = 128, .global = false, .kind = "unspecified"},  // ::/128
    {.prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
     .bits = 128,
     .global = false,
     .kind = "loopback"},
    {.prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff},  // IPv4-mapped: judged as IPv4
     .bits = 96,
     .global = false,
     .kind = "special-purpose"},
    {.prefix = {0, 0x64, 0xff, 0x9b}, .bits = 96, .global = true, .kind = "translation"},
    {.prefix = {0, 0x64, 0xff, 0x9b, 0, 1}, .bits = 48, .global = false, .kind = "translation"},
    {.prefix = {0x01, 0x00}, .bits = 64, .global = false, .kind = "discard-only"},
    {.prefix = {0x20, 0x01}, .bits = 23, .global = false, .kind = "special-purpose"},
    {.prefix = {0x20, 0x01}, .bits = 32, .global = false, .kind = "Teredo"},  // N/A
    {.prefix = {0x20, 0x01, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},        // PCP anycast
     .bits = 128,
     .global = true,
     .kind = "special-purpose"},
    {.prefix = {0x20, 0x01, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},  // TURN anycast
     .bits = 128,
     .global = true,
     .kind = "special-purpose"},
    {.prefix = {0x20, 0x01, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3},  // DNS-SD SRP anycast
     .bits = 128,
     .global = true,
     .kind = "special-purpose"},
    {.prefix = {0x20, 0x01, 0, 2, 0, 0}, .bits = 48, .global = false, .kind = "benchmarking"},
    {.prefix = {0x20, 0x01, 0, 3}, .bits = 32, .global = true, .kind = "special-purpose"},  // AMT
    {.prefix = {0x20, 0x01, 0, 4, 0x01, 0x12},  // AS112-v6
     .bits = 48,
     .global = true,
     .kind = "special-purpose"},
    {.prefix = {0x20, 0x01, 0, 0x10}, .bits = 28, .global = false, .kind = "special-purpose"},
    {.prefix = {0x20, 0x01, 0, 0x20}, .bits = 28, .global = true, .kind = "special-purpose"},
    {.prefix = {0x20, 0x01, 0, 0x30}, .bits = 28, .global = true, .kind = "special-purpose"},
    {.prefix = {0x20, 0x01, 0x0d, 0xb8}, .bits = 32, .global = false, .kind = "documentation"},
    {.prefix = {0x20, 0x02}, .bits = 16, .global = false, .kind = "6to4"},  // N/A
    {.prefix = {0x26, 0x20, 0, 0x4f, 0x80, 0},  // direct delegation AS112 service
     .bits = 48,
     .global = true,
     .kind = "special-purpose"},
    {.prefix = {0x3f, 0xff}, .bits = 20, .global = false, .kind = "documentation"},
    {.prefix = {0x5f, 0x00}, .bits = 16, .global = false, .kind = "special-purpose"},  // SRv6 SIDs
    {.prefix = {0xfc}, .bits = 7, .global = false, .kind = "private"},  // unique local
    {.prefix = {0xfe, 0x80}, .bits = 10, .global = false, .kind = "link-local"},
};

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool inBlock(const SpecialBlock& block, const std::uint8_t* address) {
  const int whole = block.bits / 8;
  if (std::memcmp(block.prefix.data(), address, static_cast<std::size_t>(whole)) != 0) {
    return false;
  }
  const int rest = block.bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (block.prefix[whole] & mask) == (address[whole] & mask);
}

// The longest block holding `address`: a registry lists exceptions inside larger blocks
// (192.0.0.9/32 inside 192.0.0.0/24), and the most specific entry is the one that holds.
template <std::size_t N>
const SpecialBlock* mostSpecific(const SpecialBlock (&table)[N], const std::uint8_t* address) {
  const SpecialBlock* found = nullptr;
  for (const SpecialBlock& block : table) {
    if (inBlock(block, address) && (found == nullptr || block.bits > found->bits)) found = &block;
  }
  return found;
}

std::optional<std::string_view> ipv4Kind(const std::uint8_t* v4) {
  if ((v4[0] & 0xf0) == 224) return "multicast";
  const SpecialBlock* block = mostSpecific(kIPv4Special, v4);
  if (block == nullptr || block->global) return std::nullopt;
  return block->kind;
}

// The IPv4 address inside a NAT64 (64:ff9b::/96), 6to4 (2002:V4::/48), IPv4-compatible
// (::V4) or IPv4-translated (::ffff:0:V4) address, or null.
const std::uint8_t* embeddedIPv4(const Address& a) {
  static constexpr std::uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  static constexpr std::uint8_t kTranslated[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0};
  static constexpr std::uint8_t kZero[12] = {};
  if (std::memcmp(a.data(), kNat64, 12) == 0 || std::memcmp(a.data(), kTranslated, 12) == 0) {
    return a.data() + 12;
  }
  if (a[0] == 0x20 && a[1] == 0x02) return a.data() + 2;
  // ::/96 but :: and ::1 (and ::0.0.0.x generally, which are no IPv4 hosts).
  if (std::memcmp(a.data(), kZero, 12) == 0 && (a[12] | a[13] | a[14]) != 0) return a.data() + 12;
  return nullptr;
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

bool isCloneDirName(std::string_view name) {
  return name.starts_with("repo-") && name.size() > 5 &&
         std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; });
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

std::optional<std::string_view> NonPublicKind(const Address& a) {
  if (std::memcmp(a.data(), kMappedPrefix, 12) == 0) return ipv4Kind(a.data() + 12);
  const SpecialBlock* block = mostSpecific(kIPv6Special, a.data());
  // IPv4 carried inside an IPv6 address reaches that IPv4 host (NAT64 translators, 6to4
  // relays, the old compatible forms): such an address is judged by its IPv4 as well.
  if (const std::uint8_t* v4 = embeddedIPv4(a)) {
    if (std::optional<std::string_view> kind = ipv4Kind(v4)) return kind;
    if (block == nullptr) return std::nullopt;  // the compatible forms: as their IPv4
  }
  if (block != nullptr) return block->global ? std::nullopt : std::optional(block->kind);
  if (a[0] == 0xff) return "multicast";                            // ff00::/8
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return "site-local";  // fec0::/10, deprecated
  if (a[0] == 0 && std::all_of(a.begin(), a.begin() + 8, [](std::uint8_t b) { return b == 0; })) {
    return "reserved";  // other forms in ::/64, part of the IETF's reserved ::/8
  }
  return std::nullopt;
}

std::string AddressText(const Address& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (std::memcmp(a.data(), kMappedPrefix, 12) == 0) {
    return fmt::format("{}.{}.{}.{}", a[12], a[13], a[14], a[15]);
  }
  inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  return buf;
}

model::Result<std::vector<Address>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return model::Fail(gai_strerror(rc));
  std::vector<Address> out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    Address a{};
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      a[10] = a[11] = 0xff;
      std::memcpy(a.data() + 12, &sin->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::memcpy(a.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(a);
  }
  ::freeaddrinfo(found);
  return out;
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
        if (!item.empty() && item != "file") kept += (kept.empty() ? "" : ":") + std::string(item);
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
