// The build path against a real Docker engine and an authenticated registry
// (tests/support/docker_engine.h): korvane's binary clones local repositories, builds them
// with the real `docker`, pushes to the registry and pipes the manifests into a recording
// kubectl stand-in. The pushed image is then pulled back and run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/scenario.h"

namespace korvane::engine_test {
namespace {

using namespace std::chrono_literals;

struct KindCase {
  std::string kind;
  std::map<std::string, std::string> files;  // the repository's files; "app" is executable
  std::string port;                          // the port it serves on; empty: it prints
  std::string want;                          // what it answers or prints
};

TEST(EngineScenarioTest, EachKindDeploysAndItsPushedImageRuns) {
  testsupport::DockerEngine* engine = testsupport::SharedDockerEngine();
  ASSERT_NE(engine, nullptr);
  Scenario s(*engine);
  ASSERT_TRUE(s.Start());
  const KindCase cases[] = {
      {.kind = "nodejs",
       .files = NodeFiles("echo '<h1>hello nodejs</h1>' > build/index.html"),
       .port = "80",
       .want = "<h1>hello nodejs</h1>"},
      {.kind = "python", .files = PythonFiles(), .port = "8000", .want = "hello python"},
      {.kind = "other", .files = GenericFiles(), .port = "", .want = "hello generic"},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string url = s.MakeRepo(c.kind, c.files);
    const std::int64_t id = s.Register(url, c.kind);
    ASSERT_TRUE(s.WaitStatus(id, "deployed")) << s.DeploymentLog(id);
    const std::string image = s.ImageTag(id);
    EXPECT_EQ(image,
              engine->Registry() + "/korvane/" + c.kind + "-" + std::to_string(id) + ":latest");
    EXPECT_EQ(s.Tags(image), std::vector<std::string>{"latest"});
    EXPECT_NE(s.Manifests().find("image: " + image), std::string::npos) << s.Manifests();
    // The build's own lines are in the deployment's log, one per line.
    EXPECT_NE(s.DeploymentLog(id).find(" stdout Successfully tagged " + image), std::string::npos)
        << s.DeploymentLog(id);
    // Pulled back from the registry and run, it does what the repository says.
    ASSERT_EQ(engine->Docker({"rmi", image}).status, 0);
    const testsupport::ToolRun pulled = engine->Docker({"pull", image});
    ASSERT_EQ(pulled.status, 0) << pulled.output;
    if (c.port.empty()) {
      const testsupport::ToolRun ran = engine->Docker({"run", "--rm", image});
      EXPECT_EQ(ran.status, 0) << ran.output;
      EXPECT_EQ(ran.output, c.want + "\n");
    } else {
      EXPECT_EQ(s.Serve(image, c.port), c.want);
    }
  }
  // Every step and every registration's way to "deployed" was timed.
  const std::string metrics = s.Metrics();
  for (const std::string& series :
       {std::string("korvane_step_duration_seconds_count{step=\"clone\"} 3"),
        std::string("korvane_step_duration_seconds_count{step=\"build\"} 3"),
        std::string("korvane_step_duration_seconds_count{step=\"push\"} 3"),
        std::string("korvane_step_duration_seconds_count{step=\"apply\"} 3"),
        std::string("korvane_time_to_deployed_seconds_count 3")}) {
    EXPECT_NE(metrics.find("\n" + series + "\n"), std::string::npos) << series << "\n" << metrics;
  }
}

TEST(EngineScenarioTest, FailingRunStepKeepsTheEnginesLinesUpToTheFailure) {
  testsupport::DockerEngine* engine = testsupport::SharedDockerEngine();
  ASSERT_NE(engine, nullptr);
  Scenario s(*engine);
  ASSERT_TRUE(s.Start());
  const std::int64_t id =
      s.Register(s.MakeRepo("broken", NodeFiles("echo compiling; exit 1")), "nodejs");
  ASSERT_TRUE(s.WaitStatus(id, "err")) << s.DeploymentLog(id);
  EXPECT_EQ(s.LastError(id), "docker build failed: exit status 1");
  const std::string log = s.DeploymentLog(id);
  for (const std::string& line :
       {std::string(" stdout Step 6/10 : RUN npm run build"), std::string(" stdout compiling"),
        std::string("returned a non-zero code: 1")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // Nothing after the failing step ran, and nothing was pushed.
  EXPECT_EQ(log.find("Step 7/10"), std::string::npos) << log;
  EXPECT_EQ(s.Tags(engine->Registry() + "/korvane/broken-" + std::to_string(id) + ":latest"),
            std::vector<std::string>{});
}

TEST(EngineScenarioTest, PushFailsWithTheRegistrysMessageThenRecovers) {
  testsupport::DockerEngine* engine = testsupport::SharedDockerEngine();
  ASSERT_NE(engine, nullptr);
  Scenario s(*engine);
  // A configuration whose password the registry refuses.
  const std::string config = s.Dir() + "/docker-config";
  WriteCredentials(config, engine->Registry(), "wrong-password");
  ASSERT_TRUE(s.Start({{"CLUSTER_LIFECYCLE", "on"}, {"DOCKER_CONFIG", config}}));
  const std::string url = s.MakeRepo("pushy", GenericFiles());
  const std::int64_t id = s.Register(url, "other");
  ASSERT_TRUE(s.WaitStatus(id, "err")) << s.DeploymentLog(id);
  EXPECT_EQ(s.LastError(id), "docker push failed: exit status 1");
  EXPECT_NE(s.DeploymentLog(id).find(" stderr unauthorized: authentication required"),
            std::string::npos)
      << s.DeploymentLog(id);

  // The right password, then a redeploy: pushed under latest and the commit's hash.
  WriteCredentials(config, engine->Registry(), std::string(testsupport::DockerEngine::kPassword));
  ASSERT_TRUE(s.Redeploy(id));
  ASSERT_TRUE(s.WaitStatus(id, "deployed")) << s.DeploymentLog(id);
  const std::string commit = s.HeadCommit("pushy");
  EXPECT_EQ(s.ImageTag(id),
            engine->Registry() + "/korvane/pushy-" + std::to_string(id) + ":" + commit);
  EXPECT_EQ(s.Tags(s.ImageTag(id)), (std::vector<std::string>{commit, "latest"}));

  // The registry down: the push fails with the connection's refusal; back up, it works again.
  ASSERT_TRUE(engine->StopRegistry());
  ASSERT_TRUE(s.Redeploy(id));
  ASSERT_TRUE(s.WaitDeployment(id, 3, "failed")) << s.DeploymentLog(id);
  EXPECT_EQ(s.LastError(id), "docker push failed: exit status 1");
  EXPECT_NE(s.DeploymentLog(id).find("connection refused"), std::string::npos)
      << s.DeploymentLog(id);
  ASSERT_TRUE(engine->StartRegistry());
  ASSERT_TRUE(s.Redeploy(id));
  ASSERT_TRUE(s.WaitDeployment(id, 4, "succeeded")) << s.DeploymentLog(id);
  EXPECT_EQ(s.Status(id), "deployed");
}

TEST(EngineScenarioTest, EngineStoppedMidBuildFailsTheJobAndTheNextOneWorks) {
  testsupport::DockerEngine* engine = testsupport::SharedDockerEngine();
  ASSERT_NE(engine, nullptr);
  Scenario s(*engine);
  ASSERT_TRUE(s.Start({{"CLUSTER_LIFECYCLE", "on"}}));
  const std::int64_t id =
      s.Register(s.MakeRepo("slow", NodeFiles("echo building slowly; sleep 60")), "nodejs");
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return s.DeploymentLog(id).find("building slowly") != std::string::npos; }, 120s))
      << s.DeploymentLog(id);
  const auto stopped_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(engine->StopEngine());
  ASSERT_TRUE(s.WaitStatus(id, "err", 60s)) << s.DeploymentLog(id);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 60s);
  EXPECT_TRUE(s.LastError(id).starts_with("docker build failed: ")) << s.LastError(id);

  ASSERT_TRUE(engine->StartEngine());
  s.Commit("slow", NodeFiles("echo quick > build/index.html"));
  ASSERT_TRUE(s.Redeploy(id));
  ASSERT_TRUE(s.WaitDeployment(id, 2, "succeeded")) << s.DeploymentLog(id);
}

// The log is one readable line per output line with either builder: BuildKit's plain
// progress ("#5 [2/3] WORKDIR /app", "#5 DONE 0.0s") as well as the classic builder's steps.
TEST(EngineScenarioTest, BuildKitAndClassicBuilderLogsAreOneLinePerLine) {
  testsupport::DockerEngine* engine = testsupport::SharedDockerEngine();
  ASSERT_NE(engine, nullptr);
  struct BuilderCase {
    std::string buildkit;
    std::vector<std::string> want;  // lines that stand alone, after "<time> <stream> "
    std::string step;               // the line of the COPY step ends so
  };
  const BuilderCase cases[] = {
      {.buildkit = "0",
       .want = {"Step 1/4 : FROM alpine:latest", "Successfully built "},
       .step = "Step 3/4 : COPY . ."},
      {.buildkit = "1",
       .want = {"#1 [internal] load build definition from Dockerfile", "#1 DONE "},
       .step = "[3/3] COPY . ."},
  };
  const std::regex progress_mark("#[0-9]+ ");
  for (const BuilderCase& c : cases) {
    SCOPED_TRACE("DOCKER_BUILDKIT=" + c.buildkit);
    Scenario s(*engine);
    ASSERT_TRUE(s.Start({{"DOCKER_BUILDKIT", c.buildkit}}));
    const std::int64_t id = s.Register(s.MakeRepo("kit", GenericFiles()), "other");
    ASSERT_TRUE(s.WaitStatus(id, "deployed")) << s.DeploymentLog(id);
    const std::vector<std::string> messages = s.LogMessages(id);
    for (const std::string& want : c.want) {
      EXPECT_TRUE(
          std::ranges::any_of(messages, [&](const std::string& m) { return m.starts_with(want); }))
          << want << "\n"
          << s.DeploymentLog(id);
    }
    EXPECT_TRUE(std::ranges::any_of(messages, [&](const std::string& m) {
      return m.ends_with(c.step);
    })) << s.DeploymentLog(id);
    for (const std::string& m : messages) {
      // BuildKit's lines are never glued: one step mark per line.
      if (m.starts_with("#")) {
        EXPECT_EQ(std::distance(std::sregex_iterator(m.begin(), m.end(), progress_mark),
                                std::sregex_iterator()),
                  1)
            << m;
      }
      // The classic builder redraws its context upload with carriage returns within one
      // line; the line keeps every state (its bytes as docker wrote them), none lost.
      if (m.find('\r') != std::string::npos) {
        std::istringstream states(m);
        for (std::string state; std::getline(states, state, '\r');) {
          EXPECT_TRUE(state.starts_with("Sending build context to Docker daemon")) << m;
        }
      }
    }
    EXPECT_EQ(engine->Docker({"run", "--rm", s.ImageTag(id)}).output, "hello generic\n");
  }
}

// `COPY . .` puts the clone, .git included, into the image that goes to the registry: a
// password in the repository URL, which git keeps in .git/config, must not go with it.
TEST(EngineScenarioTest, PushedImageHoldsNoPasswordOfTheRepositoryURL) {
  testsupport::DockerEngine* engine = testsupport::SharedDockerEngine();
  ASSERT_NE(engine, nullptr);
  Scenario s(*engine);
  const std::string local = s.MakeRepo("private", GenericFiles());
  // git reaches the https URL through a rewrite to the local repository.
  const std::string gitconfig = s.Dir() + "/gitconfig";
  testsupport::WriteFile(gitconfig,
                         "[url \"" + local +
                             "\"]\n\tinsteadOf = "
                             "https://deploy:s3cret-token@git.example.invalid/org/private.git\n");
  ASSERT_TRUE(s.Start({{"GIT_CONFIG_GLOBAL", gitconfig}}));
  const std::int64_t id =
      s.Register("https://deploy:s3cret-token@git.example.invalid/org/private.git", "other");
  ASSERT_TRUE(s.WaitStatus(id, "deployed")) << s.DeploymentLog(id);
  const testsupport::ToolRun config =
      engine->Docker({"run", "--rm", s.ImageTag(id), "cat", "/app/.git/config"});
  ASSERT_EQ(config.status, 0) << config.output;
  EXPECT_EQ(config.output.find("s3cret-token"), std::string::npos) << config.output;
  EXPECT_NE(config.output.find("https://deploy:***@git.example.invalid/org/private.git"),
            std::string::npos)
      << config.output;
  EXPECT_EQ(engine->Docker({"run", "--rm", s.ImageTag(id)}).output, "hello generic\n");
}

// A build whose output has a line far over the limit, carriage returns and colour codes: the
// long line is cut to its head and a note, the others are kept byte for byte, and the job
// goes on to "deployed".
TEST(EngineScenarioTest, HostileBuildOutputIsCutAndKept) {
  testsupport::DockerEngine* engine = testsupport::SharedDockerEngine();
  ASSERT_NE(engine, nullptr);
  Scenario s(*engine);
  ASSERT_TRUE(s.Start({{"REPO_DOCKERFILE", "on"}}));
  Files files = GenericFiles();
  files["Dockerfile"] =
      "FROM alpine:latest\n"
      "RUN head -c 100000 /dev/zero | tr '\\0' x; echo; "
      "printf '10%%\\r50%%\\r100%%\\n'; printf '\\033[31mred\\033[0m\\n'\n"
      "COPY app /app/app\nWORKDIR /app\nCMD [\"./app\"]\n";
  const std::int64_t id = s.Register(s.MakeRepo("loud", files), "dockerfile");
  ASSERT_TRUE(s.WaitStatus(id, "deployed")) << s.DeploymentLog(id).substr(0, 4000);
  const std::vector<std::string> messages = s.LogMessages(id);
  const auto cut = std::ranges::find_if(
      messages, [](const std::string& m) { return m.starts_with("xxxxxxxxxx"); });
  ASSERT_NE(cut, messages.end());
  EXPECT_EQ(cut->size(), 65535u);
  EXPECT_TRUE(cut->ends_with(" bytes cut]")) << cut->substr(cut->size() - 40);
  EXPECT_NE(std::ranges::find(messages, "10%\r50%\r100%"), messages.end());
  EXPECT_NE(std::ranges::find(messages, "\x1b[31mred\x1b[0m"), messages.end());
}

// REPO_DOCKERFILE=on: a record of type "dockerfile" is built with its repository's own
// Dockerfile, and its manifest names the port the last stage exposes; without the setting
// the same repository gets the generic template.
TEST(EngineScenarioTest, RepositoryDockerfileIsBuiltWithTheSettingOnly) {
  testsupport::DockerEngine* engine = testsupport::SharedDockerEngine();
  ASSERT_NE(engine, nullptr);
  Files own = GenericFiles();
  own["Dockerfile"] =
      "FROM alpine:latest AS base\nEXPOSE 1111\n\nFROM base\n"
      "RUN echo from the repository > /msg\nEXPOSE 9090/tcp 9091\nCMD [\"cat\", \"/msg\"]\n";
  {
    Scenario s(*engine);
    ASSERT_TRUE(s.Start({{"REPO_DOCKERFILE", "on"}}));
    const std::int64_t id = s.Register(s.MakeRepo("own", own), "dockerfile");
    ASSERT_TRUE(s.WaitStatus(id, "deployed")) << s.DeploymentLog(id);
    EXPECT_NE(s.Manifests().find("containerPort: 9090\n"), std::string::npos) << s.Manifests();
    EXPECT_EQ(engine->Docker({"run", "--rm", s.ImageTag(id)}).output, "from the repository\n");

    struct Refused {
      std::string name;
      Files files;
      std::string error;
      std::string in_log;  // the step after which the engine's reason follows, when it ran
    };
    Files missing_base = GenericFiles();
    missing_base["Dockerfile"] = "FROM korvane-missing/base:1\nCMD [\"./app\"]\n";
    const Refused cases[] = {
        {.name = "none", .files = GenericFiles(), .error = "repository has no Dockerfile"},
        {.name = "missing-base",
         .files = missing_base,
         .error = "docker build failed: exit status 1",
         .in_log = " stdout Step 1/2 : FROM korvane-missing/base:1\n"},
    };
    for (const Refused& c : cases) {
      SCOPED_TRACE(c.name);
      const std::int64_t refused = s.Register(s.MakeRepo(c.name, c.files), "dockerfile");
      ASSERT_TRUE(s.WaitStatus(refused, "err")) << s.DeploymentLog(refused);
      EXPECT_EQ(s.LastError(refused), c.error);
      if (!c.in_log.empty()) {
        // The step, then the engine's reason on stderr (a registry it cannot reach here,
        // "pull access denied" where it can).
        const std::string log = s.DeploymentLog(refused);
        const std::size_t step = log.find(c.in_log);
        ASSERT_NE(step, std::string::npos) << log;
        EXPECT_NE(log.find(" stderr ", step), std::string::npos) << log;
      }
    }
  }
  Scenario plain(*engine);
  ASSERT_TRUE(plain.Start());
  const std::int64_t id = plain.Register(plain.MakeRepo("own", own), "dockerfile");
  ASSERT_TRUE(plain.WaitStatus(id, "deployed")) << plain.DeploymentLog(id);
  EXPECT_NE(plain.Manifests().find("containerPort: 8080\n"), std::string::npos);
  EXPECT_EQ(engine->Docker({"run", "--rm", plain.ImageTag(id)}).output, "hello generic\n");
}

}  // namespace
}  // namespace korvane::engine_test

namespace korvane::engine_test {
namespace {

// A preview environment of a branch, built for real: its image is the repository's name under
// the preview's tag, pushed beside the repository's own, and runs the branch's code.
TEST(EngineScenarioTest, APreviewOfABranchIsBuiltPushedAndRuns) {
  testsupport::DockerEngine* engine = testsupport::SharedDockerEngine();
  ASSERT_NE(engine, nullptr);
  Scenario s(*engine);
  ASSERT_TRUE(s.Start({{"CLUSTER_LIFECYCLE", "on"}}));
  const std::string url = s.MakeRepo("shop", GenericFiles());
  const std::string repo = s.Dir() + "/repos/shop";
  ASSERT_EQ(testsupport::Shell("git -C '" + repo + "' checkout -q -b feature"), 0);
  s.Commit("shop", {{"app", "#!/bin/sh\necho hello preview\n"}});
  const std::string branch_head = s.HeadCommit("shop");
  ASSERT_EQ(testsupport::Shell("git -C '" + repo + "' checkout -q -"), 0);
  const std::int64_t id = s.Register(url, "other");
  ASSERT_TRUE(s.WaitStatus(id, "deployed")) << s.DeploymentLog(id);

  const std::string base = "/api/repos/" + std::to_string(id) + "/previews";
  std::optional<reliability::Reply> made =
      reliability::Request(s.Port(), "POST", base, R"({"name":"feat","ref":"feature"})");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 202) << made->body;
  std::string shown;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        std::optional<reliability::Reply> r = reliability::Request(s.Port(), "GET", base + "/feat");
        shown = r ? r->body : "";
        return testsupport::Field(shown, "status") == "deployed" ||
               testsupport::Field(shown, "status") == "err";
      },
      180s));
  ASSERT_EQ(testsupport::Field(shown, "status"), "deployed") << shown;
  const std::string image =
      engine->Registry() + "/korvane/shop-" + std::to_string(id) + ":feat-" + branch_head;
  EXPECT_EQ(testsupport::Field(shown, "image_tag"), image);
  const std::vector<std::string> tags = s.Tags(image);
  EXPECT_NE(std::find(tags.begin(), tags.end(), "feat-" + branch_head), tags.end());
  EXPECT_NE(std::find(tags.begin(), tags.end(), "latest"), tags.end());  // the repository's own
  EXPECT_NE(s.Manifests().find("image: " + image), std::string::npos);
  EXPECT_NE(s.Manifests().find("preview: feat"), std::string::npos);
  // Pulled back from the registry, it runs the branch's code.
  ASSERT_EQ(engine->Docker({"rmi", image}).status, 0);
  ASSERT_EQ(engine->Docker({"pull", image}).status, 0);
  const testsupport::ToolRun ran = engine->Docker({"run", "--rm", image});
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ran.output, "hello preview\n");
}

}  // namespace
}  // namespace korvane::engine_test
