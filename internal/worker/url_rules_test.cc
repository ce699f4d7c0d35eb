// The clone step under the repository URL rules: git's environment, its output lines and the
// stored error, with the real git and with a stand-in that quotes its URL.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/logging/log.h"
#include "internal/urlpolicy/policy.h"
#include "internal/worker/worker.h"
#include "tests/support/testsupport.h"

namespace korvane::worker {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

class CloneURLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::Open(dir_.str() + "/test.db");
    ASSERT_OK(db::Migrate(*db_, testsupport::MigrationsDir().string()));
    bin_ = dir_.path() / "bin";
    fs::create_directory(bin_);
    testsupport::WriteStandIn(bin_, {.name = "docker", .record = dir_.path()});
    testsupport::WriteStandIn(bin_, {.name = "kubectl", .record = dir_.path(), .read_stdin = true});
    // A planted row makes the IDs assigned next this process's own, so that the clone
    // directories under /tmp do not collide with other tests'.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.str() + "/test.db").c_str(), &raw), SQLITE_OK);
    const std::string sql =
        "INSERT INTO repos (id, repo_url, status, user_id, type, created_at, updated_at) VALUES (" +
        std::to_string(testsupport::UniqueRepoID()) +
        ", '', 'deleted', '', '', '2024-01-01 00:00:00+00:00', '2024-01-01 00:00:00+00:00')";
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  void TearDown() override {
    std::error_code ec;
    for (std::int64_t id : ids_) fs::remove_all(cloneDir(id), ec);
  }

  // Stores a record for `url` (with a process-unique ID) and runs one job for it.
  model::Repo deploy(const std::string& url) {
    db::RepoStore& store = db::NewRepoStore(*db_);
    model::Repo repo{.repo_url = url, .status = "need_to_deploy", .user_id = "u", .type = "x"};
    EXPECT_TRUE(store.Create(repo));
    ids_.push_back(repo.id);
    Worker w = NewWorker(0, *db_, sink_, jobs_, "kube.yaml", "team", {},
                         Destinations{.url_policy = policy_});
    (void)w.processJob({}, repo.id);
    auto got = store.Get(repo.id);
    EXPECT_TRUE(got);
    return got ? *got : model::Repo{};
  }

  // The messages of the log events in the sink, in order; the status events are skipped.
  std::vector<std::string> logMessages() {
    std::vector<std::string> out;
    while (auto e = sink_.TryPop()) {
      if ((*e)->type != events::kLog) continue;
      out.push_back(std::get<std::string>((*e)->data.at("message")));
    }
    return out;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<db::Database> db_;
  fs::path bin_;
  std::vector<std::int64_t> ids_;
  events::Subscription sink_{10000};
  JobQueue jobs_;
  urlpolicy::Policy policy_{};  // the rules deploy() gives the worker
  logging::Capture quiet_{[](std::string_view) {}};
};

TEST_F(CloneURLTest, GitGetsThePasswordItsOutputAndTheErrorDoNot) {
  // git quotes the URL it was given on both streams, then fails.
  testsupport::WriteStandIn(bin_, {.name = "git",
                                   .record = dir_.path(),
                                   .args_once = true,
                                   .say = "remote: $3",
                                   .say_err = "fatal: unable to access '$3': 403"});
  testsupport::WriteFile(dir_.path() / "git.exit", "128");
  testsupport::PathPrefix path(bin_.string());
  const std::string url = "https://deploy:s3cret@git.example/org/app.git";
  const model::Repo r = deploy(url);
  EXPECT_EQ(ReadFile(dir_.path() / "git.args"), "clone -- " + url + " " + cloneDir(r.id) + "\n");
  const std::vector<std::string> lines = logMessages();
  const std::vector<std::string> want = {
      "remote: https://deploy:***@git.example/org/app.git",
      "fatal: unable to access 'https://deploy:***@git.example/org/app.git': 403"};
  EXPECT_EQ(lines, want);
  EXPECT_EQ(r.status, "err");
  EXPECT_EQ(r.last_error, "exit status 128");
  EXPECT_EQ(r.repo_url, url);  // stored as registered
}

TEST_F(CloneURLTest, GitRunsWithTheProtocolsAndRedirectsLimited) {
  testsupport::WriteStandIn(
      bin_,
      {.name = "git",
       .record = dir_.path(),
       .say = "[$GIT_ALLOW_PROTOCOL] [$GIT_CONFIG_COUNT $GIT_CONFIG_KEY_0 $GIT_CONFIG_VALUE_0]"});
  testsupport::PathPrefix path(bin_.string());
  testsupport::ScopedEnv count("GIT_CONFIG_COUNT", std::nullopt);
  testsupport::ScopedEnv allow("GIT_ALLOW_PROTOCOL", "ext:file");  // replaced, never merged

  EXPECT_EQ(deploy("https://h/a").status, "deployed");
  EXPECT_EQ(logMessages().at(0), "[ext:file] [  ]");  // the default policy changes nothing

  policy_ = *urlpolicy::ParsePolicy("https,ssh", "no");
  EXPECT_EQ(deploy("https://h/a").status, "deployed");
  EXPECT_EQ(logMessages().at(0), "[https:ssh] [1 http.followRedirects false]");
}

TEST_F(CloneURLTest, RealGitRefusesATransportTheRulesLeaveOut) {
  fs::create_symlink("/usr/bin/git", bin_ / "git");
  testsupport::PathPrefix path(bin_.string());
  const std::string url = testsupport::MakeBareRepo(dir_.path() / "app.git");

  policy_ = *urlpolicy::ParsePolicy("https", "");
  const model::Repo refused = deploy(url);
  EXPECT_EQ(refused.status, "err");
  const std::vector<std::string> lines = logMessages();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "fatal: transport 'file' not allowed"),
            lines.end())
      << testing::PrintToString(lines);

  policy_ = *urlpolicy::ParsePolicy("https,file", "");
  EXPECT_EQ(deploy(url).status, "deployed");
}

// With tenant tokens the local-path rule is applied again at the clone: a link that pointed at
// a harmless repository at the registration may lead into another tenant's clone by then, and
// a record may be older than the rule.
TEST_F(CloneURLTest, LocalPathRuleHoldsAtTheClone) {
  fs::create_symlink("/usr/bin/git", bin_ / "git");
  testsupport::PathPrefix path(bin_.string());
  const fs::path repo = dir_.path() / "app.git";
  (void)testsupport::MakeBareRepo(repo);
  const model::Repo other = deploy(repo.string());  // another tenant's clone, before the rule
  ASSERT_EQ(other.status, "deployed");
  ASSERT_TRUE(fs::exists(cloneDir(other.id) + "/package.json"));

  urlpolicy::Policy policy = *urlpolicy::ParsePolicy("https,file", "");
  policy.KeepTenantsOffLocalPaths({.work_dir = "/tmp"});
  policy_ = policy;
  const fs::path link = dir_.path() / "shop";
  fs::create_directory_symlink(repo, link);
  EXPECT_FALSE(policy_.Check(link.string()));  // registration passes
  fs::remove(link);
  fs::create_directory_symlink(cloneDir(other.id), link);
  const model::Repo swapped = deploy(link.string());
  EXPECT_EQ(swapped.status, "err");
  EXPECT_EQ(swapped.last_error,
            "repo_url path \"" + link.string() + "\" is inside a clone directory");
  EXPECT_FALSE(fs::exists(cloneDir(swapped.id)));  // git never ran

  // Without file among the schemes (here: none given), an old local record is refused too.
  urlpolicy::Policy unset = *urlpolicy::ParsePolicy("", "");
  unset.KeepTenantsOffLocalPaths({.work_dir = "/tmp"});
  policy_ = unset;
  const model::Repo old = deploy(repo.string());
  EXPECT_EQ(old.status, "err");
  EXPECT_EQ(
      old.last_error,
      R"(repo_url scheme "file" is not allowed with tenant tokens unless REPO_URL_SCHEMES names it)");
}

}  // namespace
}  // namespace korvane::worker
