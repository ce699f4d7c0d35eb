// The repository URL rules and URL passwords, through the built service: requests over real
// sockets, stand-in git, docker and kubectl first on PATH.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadFile;

using Reply = testsupport::HttpReply;
using testsupport::Request;

// An open "/events" stream; Read collects what has arrived.
class EventStream {
 public:
  explicit EventStream(int port) : fd_(testsupport::ConnectLoopback(port)) {
    const std::string req = "GET /events HTTP/1.1\r\nHost: t\r\n\r\n";
    (void)::write(fd_, req.data(), req.size());
  }
  ~EventStream() { ::close(fd_); }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Reads until `text` has arrived or `limit` passed; everything read so far.
  std::string ReadUntil(const std::string& text, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (seen_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      seen_.append(buf, static_cast<size_t>(n));
    }
    return seen_;
  }

 private:
  int fd_;
  std::string seen_;
};

class URLRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = testsupport::PrepareServiceDir(dir_.path());
    testsupport::WriteStandIn(bin_, {.name = "git", .record = dir_.path(), .args_once = true});
    testsupport::WriteStandIn(bin_, {.name = "docker", .record = dir_.path()});
    testsupport::WriteStandIn(bin_, {.name = "kubectl", .record = dir_.path(), .read_stdin = true});
    // A planted row makes the IDs the service assigns this process's own (clone
    // directories live in /tmp).
    first_id_ = testsupport::UniqueRepoID();
    testsupport::PlantRow(dir_.path() / "korvane.db", {.id = first_id_, .user_id = "", .type = ""});
  }

  void TearDown() override {
    service_.Kill();
    for (std::int64_t id = first_id_; id < first_id_ + 10; ++id) testsupport::RemoveCloneDir(id);
  }

  void start(const std::map<std::string, std::string>& env = {}) { service_.Start(env); }

  void startHealthy(const std::map<std::string, std::string>& env = {}) {
    start(env);
    ASSERT_TRUE(service_.WaitHealthy()) << ReadFile(dir_.path() / "stderr.log");
  }

  // The process's exit status, or -1 when it did not end within `limit`.
  int wait(std::chrono::milliseconds limit = 10s) { return service_.Wait(limit); }

  std::optional<Reply> create(const std::string& url, const std::string& user = "u7") {
    return Request(port_, "POST", "/api/repos",
                   R"({"repo_url":")" + url + R"(","user_id":")" + user + R"(","type":"python"})");
  }

  testsupport::TempDir dir_;
  fs::path bin_;
  int port_ = testsupport::FreePort();
  std::int64_t first_id_ = 0;
  testsupport::ServiceProcess service_{KORVANE_BINARY, dir_.path(), port_};
};

TEST_F(URLRulesTest, PasswordIsUsedForCloningAndShownNowhere) {
  startHealthy();
  EventStream events(port_);
  ASSERT_NE(events.ReadUntil("SSE connection established").find("connected"), std::string::npos);

  const std::string url = "https://deploy:s3cret@git.example/org/shop.git";
  const std::string shown = "https://deploy:***@git.example/org/shop.git";
  const std::string shown_json = R"("repo_url":")" + shown + R"(")";
  std::optional<Reply> created = create(url);
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  EXPECT_NE(created->body.find(shown_json), std::string::npos) << created->body;
  const std::string id = testsupport::Field(created->body, "id");

  const std::string stream = events.ReadUntil("shop.git");
  EXPECT_NE(stream.find("event: repo_created\ndata: "), std::string::npos) << stream;
  EXPECT_NE(stream.find(shown_json), std::string::npos) << stream;

  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        std::optional<Reply> r = Request(port_, "GET", "/api/repos/" + id);
        return r && testsupport::Field(r->body, "status") == "deployed";
      },
      20s))
      << ReadFile(dir_.path() / "stderr.log");
  // Cloned with the real password.
  EXPECT_EQ(ReadFile(dir_.path() / "git.args"), "clone -- " + url + " /tmp/repo-" + id + "\n");

  const std::vector<std::string> reads = {"/api/repos/" + id, "/api/repos?user_id=u7",
                                          "/api/repos"};
  for (const std::string& target : reads) {
    std::optional<Reply> r = Request(port_, "GET", target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 200) << target;
    EXPECT_NE(r->body.find(shown_json), std::string::npos) << target << ": " << r->body;
    EXPECT_EQ(r->body.find("s3cret"), std::string::npos) << target << ": " << r->body;
  }
  ASSERT_EQ(Request(port_, "POST", "/api/repos/" + id + "/stop")->status, 200);
  const std::string later = events.ReadUntil("repo_updated");
  EXPECT_NE(later.find("event: repo_updated"), std::string::npos) << later;
  EXPECT_EQ(later.find("s3cret"), std::string::npos) << later;

  const std::string manifest = ReadFile(dir_.path() / "kubectl.stdin");
  EXPECT_NE(manifest.find("repo-url: \"" + shown + "\"\n"), std::string::npos) << manifest;
  EXPECT_EQ(manifest.find("s3cret"), std::string::npos) << manifest;
  EXPECT_EQ(ReadFile(dir_.path() / "stderr.log").find("s3cret"), std::string::npos);

  // Without a password the URL is shown as registered.
  std::optional<Reply> plain = create("https://deploy@git.example/org/shop.git");
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->body.find(R"("repo_url":"https://deploy@git.example/org/shop.git")"),
            std::string::npos)
      << plain->body;
}

TEST_F(URLRulesTest, RefusedFormsAnswer400WithTheirReasonAndStoreNothing) {
  startHealthy({{"REPO_URL_SCHEMES", "https,ssh"}, {"ALLOW_PRIVATE_HOSTS", "false"}});
  struct Case {
    std::string url;
    std::string reason;
  };
  const std::string allowed = " is not allowed (allowed: https, ssh)";
  const Case cases[] = {
      {"/srv/git/app.git", R"(repo_url scheme "file")" + allowed},
      {"file:///srv/git/app.git", R"(repo_url scheme "file")" + allowed},
      {"http://93.184.216.34/app.git", R"(repo_url scheme "http")" + allowed},
      {"git://93.184.216.34/app.git", R"(repo_url scheme "git")" + allowed},
      {"ext::sh -c touch% /tmp/pwned", R"(repo_url scheme "ext")" + allowed},
      {"fd::17", R"(repo_url scheme "fd")" + allowed},
      {"https://127.0.0.1/app.git", R"(repo_url host "127.0.0.1" is a loopback address)"},
      {"https://[::1]:8443/app.git", R"(repo_url host "::1" is a loopback address)"},
      {"https://10.2.3.4/app.git", R"(repo_url host "10.2.3.4" is a private address)"},
      {"https://169.254.169.254/app.git",
       R"(repo_url host "169.254.169.254" is a link-local address)"},
      {"https://[::ffff:192.168.0.1]/app.git",
       R"(repo_url host "::ffff:192.168.0.1" resolves to a private address (192.168.0.1))"},
      {"git@192.168.7.7:org/app.git", R"(repo_url host "192.168.7.7" is a private address)"},
      {"ssh://git@[fd00::1]/app.git", R"(repo_url host "fd00::1" is a private address)"},
      {"https://[::127.0.0.1]/app.git", R"(repo_url host "::127.0.0.1" is a loopback address)"},
      {"https://[64:ff9b::a00:7]/app.git",
       R"(repo_url host "64:ff9b::a00:7" is a private address)"},
      {"https://198.18.0.1/app.git", R"(repo_url host "198.18.0.1" is a benchmarking address)"},
  };
  for (const Case& c : cases) {
    std::optional<Reply> r = create(c.url);
    ASSERT_TRUE(r) << c.url;
    EXPECT_EQ(r->status, 400) << c.url;
    EXPECT_EQ(r->body, c.reason + "\n") << c.url;
  }
  // A name that resolves to loopback (through the system's hosts file).
  std::optional<Reply> local = create("https://localhost/app.git");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 400);
  EXPECT_TRUE(
      local->body.starts_with(R"(repo_url host "localhost" resolves to a loopback address ()"))
      << local->body;
  std::optional<Reply> listed = Request(port_, "GET", "/api/repos?user_id=u7");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->body, "null\n");

  // A public address literal and the scp-like form pass.
  std::optional<Reply> ok = create("https://93.184.216.34/org/app.git");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 201) << ok->body;
  std::optional<Reply> scp = create("git@93.184.216.34:org/app.git");
  ASSERT_TRUE(scp);
  EXPECT_EQ(scp->status, 201) << scp->body;
}

// With tenant tokens no registration (whoever's token) may have git read the service's own
// disk: local forms only when REPO_URL_SCHEMES names file, and never another repository's
// clone directory, the database's directory or the migrations.
TEST_F(URLRulesTest, TenantsCannotHaveTheServiceCloneItsOwnDisk) {
  const std::string tokens = dir_.str() + "/tokens";
  testsupport::WriteFile(
      tokens, "ops admin adm-tok-1\nalice user:alice alice-tok-2\nbob user:bob bob-tok-3\n");
  auto as = [&](const std::string& token, const std::string& user, const std::string& url) {
    return Request(port_, "POST", "/api/repos",
                   R"({"repo_url":")" + url + R"(","user_id":")" + user + R"(","type":"python"})",
                   {"Authorization: Bearer " + token});
  };
  startHealthy({{"API_TOKENS_FILE", tokens}});
  std::optional<Reply> bob = as("bob-tok-3", "bob", "https://93.184.216.34/bob/app.git");
  ASSERT_TRUE(bob);
  ASSERT_EQ(bob->status, 201) << bob->body;
  const std::string bob_clone = "/tmp/repo-" + testsupport::Field(bob->body, "id");
  testsupport::TempDir elsewhere;
  const std::string outside = testsupport::MakeBareRepo(elsewhere.path() / "alice.git");
  const std::string no_file =
      R"(repo_url scheme "file" is not allowed with tenant tokens unless REPO_URL_SCHEMES names it)";
  for (const std::string& url : {bob_clone, "file://" + bob_clone, outside}) {
    for (const auto& [token, user] : {std::pair{"alice-tok-2", "alice"}, {"adm-tok-1", "ops"}}) {
      std::optional<Reply> r = as(token, user, url);
      ASSERT_TRUE(r) << url;
      EXPECT_EQ(r->status, 400) << url;
      EXPECT_EQ(r->body, no_file + "\n") << url;
    }
  }
  service_.Kill();

  startHealthy({{"API_TOKENS_FILE", tokens}, {"REPO_URL_SCHEMES", "https,file"}});
  struct Case {
    std::string url;
    std::string reason;
  };
  const Case cases[] = {
      {bob_clone, "repo_url path \"" + bob_clone + "\" is inside a clone directory"},
      {bob_clone + "/../" + bob_clone.substr(5), "repo_url path \"" + bob_clone + "/../" +
                                                     bob_clone.substr(5) +
                                                     "\" is inside a clone directory"},
      {"file://" + bob_clone, "repo_url path \"" + bob_clone + "\" is inside a clone directory"},
      {dir_.str() + "/korvane.db",
       "repo_url path \"" + dir_.str() + "/korvane.db\" is inside the database directory"},
      {"./migrations", R"(repo_url path "./migrations" is inside the database directory)"},
  };
  for (const Case& c : cases) {
    std::optional<Reply> r = as("alice-tok-2", "alice", c.url);
    ASSERT_TRUE(r) << c.url;
    EXPECT_EQ(r->status, 400) << c.url;
    EXPECT_EQ(r->body, c.reason + "\n") << c.url;
  }
  std::optional<Reply> ok = as("alice-tok-2", "alice", outside);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 201) << ok->body;
}

TEST_F(URLRulesTest, UnusableRuleSettingsStopTheStart) {
  const std::map<std::string, std::string> cases[] = {
      {{"REPO_URL_SCHEMES", "https,ftp"}},
      {{"ALLOW_PRIVATE_HOSTS", "maybe"}},
  };
  const std::string lines[] = {
      R"(REPO_URL_SCHEMES names an unknown scheme "ftp" (known: https, http, ssh, git, file))",
      R"(ALLOW_PRIVATE_HOSTS "maybe" is not a yes or no (true/false, 1/0, yes/no, on/off))",
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    start(cases[i]);
    EXPECT_EQ(wait(), 1);
    const std::string log = ReadFile(dir_.path() / "stderr.log");
    EXPECT_NE(log.find(lines[i] + "\n"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace korvane
