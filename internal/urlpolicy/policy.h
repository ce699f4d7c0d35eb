#pragma once

// Which repository URLs a registration may name: the transports git would use for them
// (REPO_URL_SCHEMES) and whether their hosts may be internal (ALLOW_PRIVATE_HOSTS).
//
// The host check happens once, at registration: a name's addresses may change afterwards, so
// it keeps honest clients off internal hosts rather than binding a determined one. The lasting
// guard for schemes is git's own protocol limit (GitEnvironment), applied to every clone.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/error.h"

namespace korvane::urlpolicy {

// The transport git picks for a URL.
enum class Scheme { kHTTPS, kHTTP, kSSH, kGit, kFile, kOther };

// "https", "http", "ssh", "git", "file" or "other".
[[nodiscard]] std::string_view SchemeName(Scheme scheme);

struct Classified {
  Scheme scheme = Scheme::kOther;
  // The scheme as the URL writes it: "https", "git+ssh", "ext" (of "ext::..."), "ftp"; "ssh" for
  // the scp-like form and "file" for a local path.
  std::string name{};
  // The host of a URL with an authority (any "<scheme>://" but file, the scp-like form, and
  // the address of "<transport>::<URL>"), without brackets, port or user, escapes decoded;
  // for a userinfo with several "@", the host after the first one as well, since clients
  // disagree on which one ends it. Empty for local paths and helper addresses without one.
  std::vector<std::string> hosts{};
};

// Reads `url` the way git does: "<transport>::<address>" is a remote helper (other);
// "<scheme>://" names its scheme (ssh also as "git+ssh" and "ssh+git"; unknown schemes are
// other); text without a colon, or with a "/" before its first colon, is a local path (file);
// the rest, "[user@]host:path", is ssh.
[[nodiscard]] Classified Classify(std::string_view url);

// An address as 16 bytes; IPv4 in its IPv4-mapped IPv6 form (::ffff:a.b.c.d).
using Address = std::array<std::uint8_t, 16>;

// Why `address` is not a public one, or nothing: every block of IANA's IPv4 and IPv6
// special-purpose address registries that the registry does not call globally reachable
// ("loopback", "private", "link-local", "shared", "unspecified", "documentation",
// "benchmarking", "reserved", "broadcast", "6to4", "Teredo", "translation", "discard-only",
// "special-purpose"), the most specific entry deciding; also "multicast" and the deprecated
// "site-local". IPv4-mapped, IPv4-compatible, IPv4-translated, NAT64 and 6to4 addresses are
// judged by the IPv4 they carry as well.
[[nodiscard]] std::optional<std::string_view> NonPublicKind(const Address& address);
// The address in its usual text form (dotted quad for IPv4, RFC 5952 for IPv6).
[[nodiscard]] std::string AddressText(const Address& address);

// Resolves a host name or address literal to its addresses; an error when it does not resolve.
using Resolver = std::function<model::Result<std::vector<Address>>(const std::string& host)>;
// getaddrinfo, no service, any family. Blocks: call it off the network threads.
[[nodiscard]] model::Result<std::vector<Address>> SystemResolve(const std::string& host);

// Why `host` (a name or address literal) is refused where private hosts are, or nothing:
// "<label> has no host", "<label> host \"h\" does not resolve", "<label> host \"10.0.0.7\" is
// a private address", "<label> host \"h\" resolves to a private address (10.0.0.7)". Resolves
// names, so it may block.
[[nodiscard]] std::optional<std::string> HostReason(std::string_view label, const std::string& host,
                                                    const Resolver& resolve = SystemResolve);

// The service's own directories, which a registration may not have git read through a local
// path while tenants share the service.
struct ServerPaths {
  std::string work_dir{};        // WORK_DIR: its "repo-<n>" entries are clone directories
  std::string database_dir{};    // the SQLite file's directory; empty on PostgreSQL
  std::string migrations_dir{};  // MIGRATIONS_DIR
};

class Policy {
 public:
  // Today's behaviour: any URL, any host.
  Policy() = default;
  Policy(std::optional<std::vector<Scheme>> schemes, bool allow_private_hosts)
      : schemes_(std::move(schemes)), allow_private_hosts_(allow_private_hosts) {}

  // Why `url` may not be registered, as one line ("repo_url scheme \"file\" is not allowed
  // (allowed: https, ssh)", "repo_url host \"10.0.0.7\" is a private address"), or nothing.
  // Resolves host names when private hosts are refused, so it may block.
  [[nodiscard]] std::optional<std::string> Check(std::string_view url,
                                                 const Resolver& resolve = SystemResolve) const;

  // "NAME=VALUE" entries for git's environment: with schemes set, GIT_ALLOW_PROTOCOL with them
  // joined by ":" (git then refuses every other transport, for redirects and submodules too);
  // with private hosts refused, http.followRedirects=false through GIT_CONFIG_COUNT/KEY/VALUE
  // (after any the service's environment already sets), so that a checked host cannot send
  // git on to an internal one; with local paths refused for tenants and no schemes set,
  // protocol.file.allow=never the same way (and the environment's own GIT_ALLOW_PROTOCOL,
  // which would override it, without file). Empty for the default policy.
  [[nodiscard]] std::vector<std::string> GitEnvironment() const;

  // Whether hosts that are not globally reachable may be named (ALLOW_PRIVATE_HOSTS).
  [[nodiscard]] bool AllowsPrivateHosts() const { return allow_private_hosts_; }

  [[nodiscard]] bool Default() const { return !schemes_ && allow_private_hosts_ && !tenant_paths_; }

  // For a service with tenant tokens: a URL git would read from this machine's disk (a local
  // path, file://, or any text that names an existing directory or file, as git first tries
  // the URL as a path, "host:path" included) is refused unless the schemes name file; and
  // where they do, one that leads into a clone directory, the database directory or the
  // migrations directory is refused, judged after "..", symbolic links, git's ".git" and
  // ".bundle" suffixes and "gitdir:" files. Relative paths are read from the working
  // directory, as git reads them. The directories are made absolute here.
  void KeepTenantsOffLocalPaths(ServerPaths paths);

  // The local-path rule of KeepTenantsOffLocalPaths alone (nothing without it), without any
  // name lookup: Check applies it at registration, and the clone step again just before git
  // runs, since a link on the way may have changed since, and records may predate the rule.
  [[nodiscard]] std::optional<std::string> CheckLocal(std::string_view url) const;

 private:
  [[nodiscard]] bool fileNamed() const;

  std::optional<std::vector<Scheme>> schemes_{};  // none: any
  bool allow_private_hosts_ = true;
  std::optional<ServerPaths> tenant_paths_{};  // set: tenant tokens are configured
};

// The policy from the two settings' texts: `schemes` a comma list out of https, http, ssh,
// git, file (blanks around names ignored; empty: any scheme); `allow_private_hosts` empty (on)
// or one of true/false, 1/0, yes/no, on/off in any case. An error naming the setting for
// anything else.
[[nodiscard]] model::Result<Policy> ParsePolicy(std::string_view schemes,
                                                std::string_view allow_private_hosts);

}  // namespace korvane::urlpolicy
