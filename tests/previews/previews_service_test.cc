// Preview environments over the built service with CLUSTER_LIFECYCLE=on (tests/previews/
// fixture.h): pull requests opened, synchronized and closed through the signed hook URL; the
// limit, the fork refusal and a ref git cannot find; the TTL's teardown; the repository's stop
// and delete; a creation and a teardown cut off by SIGKILL carried out after the restart.
#include "tests/previews/fixture.h"

namespace korvane::reliability {
namespace {

TEST_F(PreviewServiceTest, PullRequestOpenedSynchronizedAndClosed) {
  startDeployed();
  const std::string image = "korvane/shop-" + std::to_string(id_);
  const std::string first = shortOf("refs/pull/7/head");
  std::optional<testsupport::HttpReply> opened = hook(pullRequest("opened", 7), "d-1");
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->status, 202) << opened->body;
  EXPECT_EQ(testsupport::Field(opened->body, "name"), "pr-7");
  EXPECT_EQ(testsupport::Field(opened->body, "ref"), "refs/pull/7/head");
  ASSERT_TRUE(settled("pr-7", "deployed")) << preview("pr-7");
  EXPECT_EQ(field("pr-7", "commit"), first);
  EXPECT_EQ(field("pr-7", "image_tag"), image + ":pr-7-" + first);
  EXPECT_EQ(field("pr-7", "url"),
            "http://repo-" + std::to_string(id_) + "-pr-7.apps.korvane.local");
  // The repository's objects under the preview's names, each labelled.
  const std::string applied = testsupport::ReadFile(svc_.dir() / "apply.in");
  EXPECT_NE(applied.find("  name: " + app("pr-7") + "\n"), std::string::npos) << applied;
  EXPECT_NE(applied.find("host: repo-" + std::to_string(id_) + "-pr-7.apps.korvane.local"),
            std::string::npos);
  EXPECT_NE(applied.find("image: " + image + ":pr-7-" + first), std::string::npos);
  EXPECT_EQ(applied.find("app: repo-" + std::to_string(id_) + "-shop\n"), std::string::npos);
  EXPECT_NE(applied.find("preview: pr-7"), std::string::npos);
  EXPECT_TRUE(fs::exists(cloneDir("pr-7") / "pr7"));  // the pull request's own file
  // The redelivered event did nothing more.
  std::optional<testsupport::HttpReply> again = hook(pullRequest("opened", 7), "d-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "duplicate delivery\n");

  // Several pushes while the next build runs: one more job, at the newest commit.
  testsupport::WriteFile(svc_.dir() / "docker.hold", "");
  push("pr7b", "refs/pull/7/head");
  ASSERT_EQ(hook(pullRequest("synchronize", 7), "d-2")->status, 202);
  ASSERT_TRUE(testsupport::WaitFor([&] { return field("pr-7", "status") == "deploying"; }, 30s));
  push("pr7c", "refs/pull/7/head");
  for (const char* d : {"d-3", "d-4", "d-5"}) {
    ASSERT_EQ(hook(pullRequest("synchronize", 7), d)->status, 202);
  }
  fs::remove(svc_.dir() / "docker.hold");
  const std::string last = shortOf("refs/pull/7/head");
  ASSERT_TRUE(testsupport::WaitFor([&] { return field("pr-7", "commit") == last; }, 30s));
  ASSERT_TRUE(settled("pr-7", "deployed"));
  EXPECT_EQ(calls("docker", "build -t " + image + ":pr-7-").size(), 3u);
  std::vector<Row> history = rows("pr-7");
  ASSERT_EQ(history.size(), 3u);
  for (const Row& r : history) EXPECT_EQ(r.kind + " " + r.state, "build succeeded");

  // Closed: every object deleted, the clone removed, the preview gone.
  ASSERT_EQ(hook(pullRequest("closed", 7), "d-6")->status, 202);
  ASSERT_TRUE(testsupport::WaitFor([&] { return preview("pr-7").empty(); }, 30s));
  EXPECT_EQ(calls("kubectl", "delete "), std::vector<std::string>{deleteCall("pr-7")});
  EXPECT_FALSE(fs::exists(cloneDir("pr-7")));
  history = rows("pr-7");
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history.back().kind + " " + history.back().state + " " + history.back().note,
            "delete succeeded pull request closed");
  // The repository itself was not touched.
  EXPECT_EQ(svc_.Status(id_), "deployed");
  EXPECT_EQ(calls("docker", "build -t " + image + ":latest").size(), 1u);
}

TEST_F(PreviewServiceTest, LimitForksAndARefGitCannotFind) {
  startDeployed({{"PREVIEW_LIMIT", "2"}});
  const auto create = [&](const std::string& name, const std::string& ref) {
    std::optional<Reply> r = Request(svc_.port(), "POST", base() + "/previews",
                                     R"({"name":")" + name + R"(","ref":")" + ref + R"("})");
    return r ? std::to_string(r->status) + " " + r->body : "<no reply>";
  };
  EXPECT_EQ(create("feature", "feature").substr(0, 4), "202 ");
  EXPECT_EQ(create("nothing", "no-such-branch").substr(0, 4), "202 ");
  EXPECT_EQ(create("third", "feature"), "409 preview limit reached\n");
  EXPECT_EQ(create("feature", "main"), "409 preview name is taken\n");
  EXPECT_EQ(create("dash", "-u"), "400 ref must not start with \"-\"\n");
  std::optional<testsupport::HttpReply> fork = hook(pullRequest("opened", 9, "eve/shop"));
  ASSERT_TRUE(fork);
  EXPECT_EQ(fork->status, 200);
  EXPECT_EQ(fork->body, "fork previews are off\n");

  ASSERT_TRUE(settled("feature", "deployed"));
  EXPECT_EQ(field("feature", "commit"), shortOf("refs/heads/feature"));
  EXPECT_TRUE(fs::exists(cloneDir("feature") / "feature"));
  // git's own words on the missing ref.
  ASSERT_TRUE(settled("nothing", "err"));
  EXPECT_NE(field("nothing", "last_error").find("no-such-branch"), std::string::npos)
      << preview("nothing");
  EXPECT_EQ(field("nothing", "last_error").rfind("git fetch failed: ", 0), 0u);
  // A torn-down preview frees its place.
  ASSERT_EQ(Request(svc_.port(), "DELETE", base() + "/previews/nothing")->status, 202);
  ASSERT_TRUE(testsupport::WaitFor([&] { return preview("nothing").empty(); }, 30s));
  EXPECT_EQ(create("third", "feature").substr(0, 4), "202 ");
}

TEST_F(PreviewServiceTest, AnUntouchedPreviewIsTornDownAfterTheTtl) {
  startDeployed({{"PREVIEW_TTL", "3"}});
  ASSERT_EQ(Request(svc_.port(), "POST", base() + "/previews", R"({"name":"old","ref":"feature"})")
                ->status,
            202);
  ASSERT_TRUE(testsupport::WaitFor([&] { return preview("old").empty(); }, 30s));
  const std::vector<Row> history = rows("old");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].kind + " " + history[0].state, "build succeeded");
  EXPECT_EQ(history[1].kind + " " + history[1].state + " " + history[1].note,
            "delete succeeded expired: untouched for 3s");
  EXPECT_EQ(calls("kubectl", "delete "), std::vector<std::string>{deleteCall("old")});
  EXPECT_FALSE(fs::exists(cloneDir("old")));
}

TEST_F(PreviewServiceTest, TeardownCutOffBySigkillIsCompletedAfterTheRestart) {
  startDeployed();
  ASSERT_EQ(Request(svc_.port(), "POST", base() + "/previews",
                    R"({"name":"pr-7","ref":"refs/pull/7/head"})")
                ->status,
            202);
  ASSERT_TRUE(settled("pr-7", "deployed"));
  testsupport::WriteFile(svc_.dir() / "kubectl.hold", "");
  ASSERT_EQ(Request(svc_.port(), "DELETE", base() + "/previews/pr-7")->status, 202);
  ASSERT_TRUE(testsupport::WaitFor([&] { return !calls("kubectl", "delete ").empty(); }, 30s));
  svc_.Kill();
  fs::remove(svc_.dir() / "kubectl.hold");
  EXPECT_TRUE(fs::exists(cloneDir("pr-7")));  // cut off before the clone went

  start();
  ASSERT_TRUE(testsupport::WaitFor([&] { return preview("pr-7").empty(); }, 30s));
  EXPECT_GE(calls("kubectl", "delete ").size(), 2u);
  for (const std::string& call : calls("kubectl", "delete ")) EXPECT_EQ(call, deleteCall("pr-7"));
  EXPECT_FALSE(fs::exists(cloneDir("pr-7")));
  const std::vector<Row> history = rows("pr-7");
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[1].kind + " " + history[1].state, "delete interrupted");
  EXPECT_EQ(history[2].kind + " " + history[2].state, "delete succeeded");
}

TEST_F(PreviewServiceTest, TheRepositorysStopAndDeleteReachItsPreviews) {
  startDeployed();
  ASSERT_EQ(Request(svc_.port(), "POST", base() + "/previews", R"({"name":"one","ref":"feature"})")
                ->status,
            202);
  ASSERT_TRUE(settled("one", "deployed"));
  // Stopped with it, and back with it.
  ASSERT_EQ(Request(svc_.port(), "POST", base() + "/stop")->status, 200);
  ASSERT_TRUE(settled("one", "stopped"));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return !calls("kubectl", "scale deployment/" + app("one") + " ").empty(); }, 30s));
  EXPECT_EQ(
      calls("kubectl", "scale deployment/" + app("one") + " ").front(),
      "scale deployment/" + app("one") + " --replicas=0 --kubeconfig kube.yaml --namespace apps");
  ASSERT_EQ(Request(svc_.port(), "POST", base() + "/restart")->status, 200);
  ASSERT_TRUE(settled("one", "deployed"));
  EXPECT_EQ(rows("one").back().kind, "build");
  // Deleted with it: every object and the clone.
  ASSERT_EQ(Request(svc_.port(), "DELETE", base())->status, 204);
  ASSERT_TRUE(testsupport::WaitFor([&] { return preview("one").empty(); }, 30s));
  EXPECT_EQ(
      calls("kubectl", "delete deployment,service,configmap,ingress,secret -l app=" + app("one")),
      std::vector<std::string>{deleteCall("one")});
  EXPECT_FALSE(fs::exists(cloneDir("one")));
  EXPECT_EQ(rows("one").back().note, "repository deleted");
}

TEST_F(PreviewServiceTest, ACreationCutOffBySigkillDeploysAfterTheRestart) {
  startDeployed();
  testsupport::WriteFile(svc_.dir() / "docker.hold", "");
  ASSERT_EQ(Request(svc_.port(), "POST", base() + "/previews", R"({"name":"mid","ref":"feature"})")
                ->status,
            202);
  ASSERT_TRUE(testsupport::WaitFor([&] { return field("mid", "status") == "deploying"; }, 30s));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return calls("docker", "build -t korvane/shop-").size() == 2; }, 30s));
  svc_.Kill();
  fs::remove(svc_.dir() / "docker.hold");
  start();
  ASSERT_TRUE(settled("mid", "deployed"));
  EXPECT_EQ(field("mid", "commit"), shortOf("refs/heads/feature"));
  const std::vector<Row> history = rows("mid");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].state, "interrupted");
  EXPECT_EQ(history[1].state, "succeeded");
}

}  // namespace
}  // namespace korvane::reliability
