#include "internal/urlpolicy/policy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "internal/model/json.h"
#include "tests/support/testsupport.h"

namespace korvane::urlpolicy {
namespace {

Address parse(const std::string& text) {
  Address a{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, &v4, 4);
    return a;
  }
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), a.data()), 1) << text;
  return a;
}

TEST(ClassifyTest, ReadsURLsTheWayGitDoes) {
  struct Case {
    std::string url;
    Scheme scheme;
    std::string name;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {"https://github.com/org/app.git", Scheme::kHTTPS, "https", {"github.com"}},
      {"https://user:tok@host.example:8443/x", Scheme::kHTTPS, "https", {"host.example"}},
      {"http://[::1]:8080/x", Scheme::kHTTP, "http", {"::1"}},
      {"http://127.0.0.%31/x", Scheme::kHTTP, "http", {"127.0.0.1"}},
      {"http://a@127.0.0.1@public.example/x",
       Scheme::kHTTP,
       "http",
       {"public.example", "127.0.0.1@public.example"}},
      {"https://host?x=/y", Scheme::kHTTPS, "https", {"host"}},
      {"ssh://git@host:22/repo", Scheme::kSSH, "ssh", {"host"}},
      {"git+ssh://host/repo", Scheme::kSSH, "git+ssh", {"host"}},
      {"ssh+git://host/repo", Scheme::kSSH, "ssh+git", {"host"}},
      {"git://host/repo", Scheme::kGit, "git", {"host"}},
      {"file:///srv/app.git", Scheme::kFile, "file", {}},
      // scp-like: a colon before any slash.
      {"git@github.com:org/app.git", Scheme::kSSH, "ssh", {"github.com"}},
      {"host:path/x", Scheme::kSSH, "ssh", {"host"}},
      {"[::1]:repo", Scheme::kSSH, "ssh", {"::1"}},
      {"[git@10.0.0.1:22]:repo", Scheme::kSSH, "ssh", {"10.0.0.1"}},
      // Local paths: no colon, or a slash before the first colon.
      {"/srv/git/app.git", Scheme::kFile, "file", {}},
      {"./app", Scheme::kFile, "file", {}},
      {"app.git", Scheme::kFile, "file", {}},
      {"dir/with:colon", Scheme::kFile, "file", {}},
      {"", Scheme::kFile, "file", {}},
      // Remote helpers and unknown schemes.
      {"ext::sh -c touch% /tmp/x", Scheme::kOther, "ext", {}},
      {"fd::3", Scheme::kOther, "fd", {}},
      {"foo::https://host/x", Scheme::kOther, "foo", {"host"}},
      {"https::git@host:x", Scheme::kOther, "https", {"host"}},
      {"foo::/srv/x", Scheme::kOther, "foo", {}},
      {"ftp://host/x", Scheme::kOther, "ftp", {"host"}},
      {"HTTPS://host/x", Scheme::kOther, "HTTPS", {"host"}},
  };
  for (const Case& c : cases) {
    const Classified got = Classify(c.url);
    EXPECT_EQ(got.scheme, c.scheme) << c.url;
    EXPECT_EQ(got.name, c.name) << c.url;
    EXPECT_EQ(got.hosts, c.hosts) << c.url;
  }
}

TEST(NonPublicKindTest, Addresses) {
  const std::map<std::string, std::string> cases = {
      {"127.0.0.1", "loopback"},
      {"127.255.1.2", "loopback"},
      {"10.1.2.3", "private"},
      {"172.16.0.1", "private"},
      {"172.31.255.255", "private"},
      {"172.32.0.1", ""},
      {"172.15.255.255", ""},
      {"192.168.1.1", "private"},
      {"192.169.0.1", ""},
      {"100.64.0.1", "shared"},
      {"100.127.255.255", "shared"},
      {"100.128.0.1", ""},
      {"169.254.169.254", "link-local"},
      {"0.0.0.0", "unspecified"},
      {"0.1.2.3", "unspecified"},
      {"224.0.0.1", "multicast"},
      {"239.255.255.250", "multicast"},
      {"8.8.8.8", ""},
      {"93.184.216.34", ""},
      {"::1", "loopback"},
      {"::", "unspecified"},
      {"fe80::1", "link-local"},
      {"febf::1", "link-local"},
      {"fc00::1", "private"},
      {"fd12:3456::1", "private"},
      {"ff02::1", "multicast"},
      {"2606:4700::1111", ""},
      {"::ffff:127.0.0.1", "loopback"},
      {"::ffff:10.0.0.1", "private"},
      {"::ffff:169.254.1.1", "link-local"},
      {"::ffff:8.8.8.8", ""},
  };
  for (const auto& [text, want] : cases) {
    const std::optional<std::string_view> kind = NonPublicKind(parse(text));
    EXPECT_EQ(kind ? std::string(*kind) : "", want) << text;
  }
  EXPECT_EQ(AddressText(parse("10.0.0.7")), "10.0.0.7");
  EXPECT_EQ(AddressText(parse("::1")), "::1");
}

// Every block of the IANA IPv4 and IPv6 special-purpose registries (the copies named in
// policy.cc): an address at each end of the block, the exceptions inside larger blocks, and
// the neighbours just outside. Empty: globally reachable.
TEST(NonPublicKindTest, SpecialPurposeRegistries) {
  const std::map<std::string, std::string> cases = {
      // IPv4.
      {"0.0.0.1", "unspecified"},
      {"0.255.255.255", "unspecified"},
      {"1.0.0.0", ""},
      {"9.255.255.255", ""},
      {"10.255.255.255", "private"},
      {"11.0.0.0", ""},
      {"100.63.255.255", ""},
      {"100.64.0.0", "shared"},
      {"126.255.255.255", ""},
      {"128.0.0.0", ""},
      {"169.253.255.255", ""},
      {"169.254.0.0", "link-local"},
      {"169.255.0.0", ""},
      {"191.255.255.255", ""},
      {"192.0.0.0", "special-purpose"},
      {"192.0.0.7", "special-purpose"},
      {"192.0.0.8", "special-purpose"},
      {"192.0.0.9", ""},   // port control protocol anycast: globally reachable
      {"192.0.0.10", ""},  // TURN anycast: globally reachable
      {"192.0.0.11", "special-purpose"},
      {"192.0.0.170", "special-purpose"},
      {"192.0.0.171", "special-purpose"},
      {"192.0.0.255", "special-purpose"},
      {"192.0.1.0", ""},
      {"192.0.2.1", "documentation"},
      {"192.0.3.0", ""},
      {"192.31.196.1", ""},  // AS112-v4
      {"192.52.193.1", ""},  // AMT
      {"192.88.98.255", ""},
      {"192.88.99.1", "special-purpose"},  // deprecated 6to4 relay anycast: N/A
      {"192.88.100.0", ""},
      {"192.167.255.255", ""},
      {"192.168.255.255", "private"},
      {"192.175.48.1", ""},  // AS112 direct delegation
      {"198.17.255.255", ""},
      {"198.18.0.1", "benchmarking"},
      {"198.19.255.255", "benchmarking"},
      {"198.20.0.0", ""},
      {"198.51.100.1", "documentation"},
      {"203.0.113.255", "documentation"},
      {"203.0.114.0", ""},
      {"223.255.255.255", ""},
      {"224.0.0.0", "multicast"},
      {"240.0.0.1", "reserved"},
      {"255.255.255.254", "reserved"},
      {"255.255.255.255", "broadcast"},
      // IPv6.
      {"::2", "reserved"},
      {"::1:0:0:1", "reserved"},
      {"::127.0.0.1", "loopback"},  // IPv4-compatible
      {"::10.0.0.1", "private"},
      {"::8.8.8.8", ""},
      {"::ffff:0:7f00:1", "loopback"},  // IPv4-translated
      {"::ffff:0:808:808", ""},
      {"64:ff9b::a00:7", "private"},  // NAT64 of 10.0.0.7
      {"64:ff9b::7f00:1", "loopback"},
      {"64:ff9b::808:808", ""},
      {"64:ff9b:1::808:808", "translation"},  // local-use NAT64 prefix
      {"64:ff9b:1:ffff:ffff:ffff:ffff:ffff", "translation"},
      {"64:ff9b:2::", ""},
      {"100::1", "discard-only"},
      {"100::ffff:ffff:ffff:ffff", "discard-only"},
      {"100:0:0:1::", ""},
      {"2001::1", "Teredo"},
      {"2001:0:ffff::", "Teredo"},
      {"2001:1::1", ""},  // PCP anycast
      {"2001:1::2", ""},  // TURN anycast
      {"2001:1::3", ""},  // DNS-SD SRP anycast
      {"2001:1::4", "special-purpose"},
      {"2001:2::1", "benchmarking"},
      {"2001:2:1::", "special-purpose"},
      {"2001:3::1", ""},      // AMT
      {"2001:4:112::1", ""},  // AS112-v6
      {"2001:4:113::", "special-purpose"},
      {"2001:10::1", "special-purpose"},  // deprecated ORCHID
      {"2001:20::1", ""},                 // ORCHIDv2
      {"2001:30::1", ""},                 // drone remote ID tags
      {"2001:40::1", "special-purpose"},
      {"2001:1ff:ffff::", "special-purpose"},
      {"2001:200::1", ""},  // just past 2001::/23
      {"2001:db8::1", "documentation"},
      {"2001:db9::", ""},
      {"2002::1", "unspecified"},     // 6to4 of 0.0.0.0
      {"2002:808:808::1", "6to4"},    // 6to4 of a public address: N/A
      {"2002:7f00:1::", "loopback"},  // 6to4 of 127.0.0.1
      {"2002:a00:7::1", "private"},
      {"2003::1", ""},
      {"2620:4f:8000::1", ""},  // AS112 direct delegation
      {"3fff::1", "documentation"},
      {"3fff:fff:ffff::", "documentation"},
      {"3fff:1000::", ""},
      {"5f00::1", "special-purpose"},  // SRv6 SIDs
      {"5f01::", ""},
      {"fbff:ffff::", ""},
      {"fdff:ffff::1", "private"},
      {"fe00::1", ""},
      {"fe80::", "link-local"},
      {"fec0::1", "site-local"},
      {"feff::1", "site-local"},
      {"ff00::", "multicast"},
  };
  for (const auto& [text, want] : cases) {
    const std::optional<std::string_view> kind = NonPublicKind(parse(text));
    EXPECT_EQ(kind ? std::string(*kind) : "", want) << text;
  }
}

// A resolver that knows a few names and nothing else; the literals go through getaddrinfo,
// which answers them without a lookup.
model::Result<std::vector<Address>> fakeResolve(const std::string& host) {
  if (host == "public.example") return std::vector<Address>{parse("93.184.216.34")};
  if (host == "internal.example") {
    return std::vector<Address>{parse("93.184.216.34"), parse("10.0.0.9")};
  }
  if (host.find_first_not_of("0123456789.:abcdef%") == std::string::npos) {
    return SystemResolve(host);
  }
  return model::Fail("Name or service not known");
}

TEST(PolicyTest, SchemesAndHostsRefusedWithTheirReason) {
  model::Result<Policy> policy = ParsePolicy("https, ssh", "false");
  ASSERT_OK(policy);
  struct Case {
    std::string url;
    std::string reason;  // empty: allowed
  };
  const Case cases[] = {
      {"https://public.example/org/app.git", ""},
      {"https://u:tok@public.example/org/app.git", ""},
      {"git@public.example:org/app.git", ""},
      {"ssh://public.example/app", ""},
      {"/srv/app.git", R"(repo_url scheme "file" is not allowed (allowed: https, ssh))"},
      {"file:///srv/app.git", R"(repo_url scheme "file" is not allowed (allowed: https, ssh))"},
      {"http://public.example/x", R"(repo_url scheme "http" is not allowed (allowed: https, ssh))"},
      {"git://public.example/x", R"(repo_url scheme "git" is not allowed (allowed: https, ssh))"},
      {"ext::sh -c id", R"(repo_url scheme "ext" is not allowed (allowed: https, ssh))"},
      {"fd::7", R"(repo_url scheme "fd" is not allowed (allowed: https, ssh))"},
      {"ftp://public.example/x", R"(repo_url scheme "ftp" is not allowed (allowed: https, ssh))"},
      {"https://127.0.0.1/x", R"(repo_url host "127.0.0.1" is a loopback address)"},
      {"https://[::1]:8443/x", R"(repo_url host "::1" is a loopback address)"},
      {"https://[::ffff:10.1.1.1]/x",
       R"(repo_url host "::ffff:10.1.1.1" resolves to a private address (10.1.1.1))"},
      {"https://169.254.169.254/latest",
       R"(repo_url host "169.254.169.254" is a link-local address)"},
      {"https://0.0.0.0/x", R"(repo_url host "0.0.0.0" is an unspecified address)"},
      {"https://2130706433/x",
       R"(repo_url host "2130706433" resolves to a loopback address (127.0.0.1))"},
      {"https://127.0.0.%31/x", R"(repo_url host "127.0.0.1" is a loopback address)"},
      {"https://internal.example/x",
       R"(repo_url host "internal.example" resolves to a private address (10.0.0.9))"},
      {"https://nowhere.example/x", R"(repo_url host "nowhere.example" does not resolve)"},
      {"https://a@127.0.0.1@public.example/x",
       R"(repo_url host "127.0.0.1@public.example" does not resolve)"},
      {"https:///x", "repo_url has no host"},
      {"git@192.168.1.10:org/app.git", R"(repo_url host "192.168.1.10" is a private address)"},
      {"[fd00::5]:app", R"(repo_url host "fd00::5" is a private address)"},
      {"ssh://git@100.64.0.1/app", R"(repo_url host "100.64.0.1" is a shared address)"},
      {"https://[::127.0.0.1]/x", R"(repo_url host "::127.0.0.1" is a loopback address)"},
      {"https://[::ffff:0:7f00:1]/x", R"(repo_url host "::ffff:0:7f00:1" is a loopback address)"},
      {"https://[64:ff9b::a00:7]/x", R"(repo_url host "64:ff9b::a00:7" is a private address)"},
      {"https://[2002:7f00:1::]/x", R"(repo_url host "2002:7f00:1::" is a loopback address)"},
      {"https://[fec0::1]/x", R"(repo_url host "fec0::1" is a site-local address)"},
      {"https://198.18.0.1/x", R"(repo_url host "198.18.0.1" is a benchmarking address)"},
      {"https://192.0.0.8/x", R"(repo_url host "192.0.0.8" is a special-purpose address)"},
      {"https://240.0.0.1/x", R"(repo_url host "240.0.0.1" is a reserved address)"},
      {"https://255.255.255.255/x", R"(repo_url host "255.255.255.255" is a broadcast address)"},
      {"https://192.0.0.9/x", ""},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> reason = policy->Check(c.url, fakeResolve);
    EXPECT_EQ(reason.value_or(""), c.reason) << c.url;
  }
}

TEST(PolicyTest, DefaultAndPartialPolicies) {
  auto never = [](const std::string&) -> model::Result<std::vector<Address>> {
    ADD_FAILURE() << "resolved with private hosts allowed";
    return model::Fail("no");
  };
  const Policy any;
  for (const char* url : {"ext::sh -c id", "/etc", "https://127.0.0.1/x", "fd::1"}) {
    EXPECT_FALSE(any.Check(url, never)) << url;
  }
  EXPECT_TRUE(any.GitEnvironment().empty());

  model::Result<Policy> schemes_only = ParsePolicy("https,file", "");
  ASSERT_OK(schemes_only);
  EXPECT_FALSE(schemes_only->Check("https://127.0.0.1/x", never));
  EXPECT_FALSE(schemes_only->Check("/srv/x", never));
  EXPECT_EQ(schemes_only->Check("git@host:x", never).value_or(""),
            R"(repo_url scheme "ssh" is not allowed (allowed: https, file))");
  EXPECT_EQ(schemes_only->GitEnvironment(),
            std::vector<std::string>{"GIT_ALLOW_PROTOCOL=https:file"});

  // Private hosts refused, every scheme allowed: local paths and commands are not hosts, but
  // the hosts of other schemes and of helper addresses are.
  model::Result<Policy> hosts_only = ParsePolicy("", "off");
  ASSERT_OK(hosts_only);
  EXPECT_FALSE(hosts_only->Check("/srv/x", never));
  EXPECT_FALSE(hosts_only->Check("file:///srv/x", never));
  EXPECT_FALSE(hosts_only->Check("ext::sh", never));
  EXPECT_EQ(hosts_only->Check("ftp://10.0.0.1/x", fakeResolve).value_or(""),
            R"(repo_url host "10.0.0.1" is a private address)");
  EXPECT_EQ(hosts_only->Check("https::https://127.0.0.1/x", fakeResolve).value_or(""),
            R"(repo_url host "127.0.0.1" is a loopback address)");
  EXPECT_FALSE(hosts_only->Check("https::https://public.example/x", fakeResolve));
  EXPECT_TRUE(hosts_only->Check("http://localhost/x"));  // through the system resolver
  testsupport::ScopedEnv count("GIT_CONFIG_COUNT", "2");
  EXPECT_EQ(hosts_only->GitEnvironment(),
            (std::vector<std::string>{"GIT_CONFIG_KEY_2=http.followRedirects",
                                      "GIT_CONFIG_VALUE_2=false", "GIT_CONFIG_COUNT=3"}));
}

// A service's directories and a few ways of reaching them: the clone directory of another
// tenant's repository, the database's and the migrations' directories, links into them, a
// name git completes with ".git", a "gitdir:" file and a directory named like "host:path".
class LocalPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    const fs::path& t = dir_.path();
    for (const char* d :
         {"work/repo-8/.git", "work/other", "db", "migrations", "srv/app.git", "ho:st/x.git"}) {
      fs::create_directories(t / d);
    }
    testsupport::WriteFile(t / "db/k.db", "");
    fs::create_directory_symlink(t / "work/repo-8", t / "srv/link");
    fs::create_directory_symlink(t / "work/repo-8", t / "srv/foo.git");
    fs::create_directory_symlink(t / "srv", t / "srv2");
    testsupport::WriteFile(t / "srv/gf", "gitdir: ../work/repo-8/.git\n");
  }

  Policy tenants(const std::string& schemes) {
    model::Result<Policy> p = ParsePolicy(schemes, "");
    EXPECT_TRUE(p.has_value());
    p->KeepTenantsOffLocalPaths({.work_dir = t() + "/work",
                                 .database_dir = t() + "/db",
                                 .migrations_dir = t() + "/migrations/"});
    return *p;
  }
  std::string t() const { return dir_.str(); }

  testsupport::TempDir dir_;
};

TEST_F(LocalPathTest, LocalFormsRefusedUnlessFileIsNamed) {
  testsupport::ScopedChdir here(dir_.path());
  const std::string no_file =
      R"(repo_url scheme "file" is not allowed with tenant tokens unless REPO_URL_SCHEMES names it)";
  const std::string listed = R"(repo_url scheme "file" is not allowed (allowed: https, ssh))";
  const Policy unset = tenants("");
  const Policy https_ssh = tenants("https,ssh");
  EXPECT_FALSE(unset.Default());
  struct Case {
    std::string url;
    bool local;
  };
  const Case cases[] = {
      {t() + "/srv/app.git", true},
      {"file://" + t() + "/srv/app.git", true},
      {"srv/app.git", true},
      {"ho:st/x", true},  // looks like host:path, but git clones the directory
      {"ho:st/x.git", true},
      {"https://github.com/org/app.git", false},
      {"git@github.com:org/app.git", false},
      {"ho:st/y", false},  // no such directory: ssh to "ho"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(unset.Check(c.url, fakeResolve).value_or(""), c.local ? no_file : "");
    EXPECT_EQ(unset.CheckLocal(c.url).value_or(""), c.local ? no_file : "");
    EXPECT_EQ(https_ssh.Check(c.url, fakeResolve).value_or(""), c.local ? listed : "");
  }
  // git itself refuses the file transport for what was registered before.
  testsupport::ScopedEnv count("GIT_CONFIG_COUNT", std::nullopt);
  testsupport::ScopedEnv allow("GIT_ALLOW_PROTOCOL", std::nullopt);
  EXPECT_EQ(unset.GitEnvironment(),
            (std::vector<std::string>{"GIT_CONFIG_KEY_0=protocol.file.allow",
                                      "GIT_CONFIG_VALUE_0=never", "GIT_CONFIG_COUNT=1"}));
  testsupport::ScopedEnv given("GIT_ALLOW_PROTOCOL", "file:https:ext");
  EXPECT_EQ(unset.GitEnvironment().at(0), "GIT_ALLOW_PROTOCOL=https:ext");
}

TEST_F(LocalPathTest, WithFileNamedTheServiceDirectoriesStayRefused) {
  testsupport::ScopedChdir here(dir_.path());
  const Policy policy = tenants("https,file");
  const std::string clone = "is inside a clone directory";
  struct Case {
    std::string url;
    std::string shown;  // the path in the refusal
    std::string place;  // empty: allowed
  };
  const std::string w = t() + "/work";
  const Case cases[] = {
      {w + "/repo-8", w + "/repo-8", clone},
      {w + "/repo-8/", w + "/repo-8/", clone},
      {w + "/repo-8/.git", w + "/repo-8/.git", clone},
      {w + "/other/../repo-8", w + "/other/../repo-8", clone},
      {w + "/repo-12", w + "/repo-12", clone},          // not cloned yet
      {w + "/repo-8-pr-7", w + "/repo-8-pr-7", clone},  // a preview environment's
      {w + "/repo-8-pr-7/.git", w + "/repo-8-pr-7/.git", clone},
      {"work/repo-8", "work/repo-8", clone},
      {"file://" + w + "/repo-8", w + "/repo-8", clone},
      {"file://localhost" + w + "/repo-8", w + "/repo-8", clone},  // git ignores the host
      {"file://" + w + "/repo-%38", w + "/repo-8", clone},
      {t() + "/srv/link", t() + "/srv/link", clone},
      {t() + "/srv2/link", t() + "/srv2/link", clone},
      {t() + "/srv/foo", t() + "/srv/foo", clone},  // git tries foo.git, a link
      {t() + "/srv/gf", t() + "/srv/gf", clone},    // a "gitdir:" file
      {t() + "/db", t() + "/db", "is inside the database directory"},
      {t() + "/db/k.db", t() + "/db/k.db", "is inside the database directory"},
      {t() + "/migrations", t() + "/migrations", "is inside the migrations directory"},
      {w, w, ""},  // the parent of the clones is no clone
      {w + "/other", w + "/other", ""},
      {w + "/repo-8x", w + "/repo-8x", ""},
      {w + "/repo-8-", w + "/repo-8-", ""},
      {w + "/repo-8-Upper", w + "/repo-8-Upper", ""},
      {w + "/repo--pr", w + "/repo--pr", ""},
      {t() + "/srv/app.git", t() + "/srv/app.git", ""},
      {"ho:st/x", "ho:st/x", ""},
      {"https://github.com/org/app.git", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string want =
        c.place.empty() ? "" : "repo_url path " + model::json::Quote(c.shown) + " " + c.place;
    EXPECT_EQ(policy.Check(c.url, fakeResolve).value_or(""), want);
  }
  EXPECT_TRUE(policy.GitEnvironment() == std::vector<std::string>{"GIT_ALLOW_PROTOCOL=https:file"});

  // Without tenant tokens nothing of this applies.
  model::Result<Policy> plain = ParsePolicy("https,file", "");
  ASSERT_OK(plain);
  EXPECT_FALSE(plain->Check(w + "/repo-8", fakeResolve));
  EXPECT_FALSE(plain->CheckLocal(w + "/repo-8"));
}

TEST(ParsePolicyTest, SettingTexts) {
  struct Case {
    std::string schemes, allow;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {"", "", ""},
      {"https", "TRUE", ""},
      {" https , ssh ,", "No", ""},
      {"https,https", "1", ""},
      {"https,ftp", "",
       R"(REPO_URL_SCHEMES names an unknown scheme "ftp" (known: https, http, ssh, git, file))"},
      {"HTTPS", "",
       R"(REPO_URL_SCHEMES names an unknown scheme "HTTPS" (known: https, http, ssh, git, file))"},
      {",", "", "REPO_URL_SCHEMES names no scheme"},
      {"", "maybe",
       R"(ALLOW_PRIVATE_HOSTS "maybe" is not a yes or no (true/false, 1/0, yes/no, on/off))"},
  };
  for (const Case& c : cases) {
    model::Result<Policy> p = ParsePolicy(c.schemes, c.allow);
    EXPECT_EQ(p ? "" : p.error().message, c.error) << c.schemes << " / " << c.allow;
  }
  model::Result<Policy> dup = ParsePolicy("https,https, ssh", "");
  ASSERT_OK(dup);
  EXPECT_EQ(dup->GitEnvironment(), std::vector<std::string>{"GIT_ALLOW_PROTOCOL=https:ssh"});
  EXPECT_TRUE(ParsePolicy("", "")->Default());
}

}  // namespace
}  // namespace korvane::urlpolicy
