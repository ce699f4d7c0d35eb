/*
 * Covers the Dockerfile, the image name and the docker commands, working on real files and child
 * processes. Most command tests put a small shell script named docker first on PATH; it logs its
 * arguments, and marker files tell it to fail or to hang. The tests then compare the returned name
 * or error with the logged calls and the events in the sink. The last test uses an installed
 * docker client and is skipped where there is none.
 */
#include "internal/image/image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "tests/support/testsupport.h"

namespace korvane::image {
namespace {

using testsupport::DrainLogs;
using testsupport::Messages;

// Line feeds go only between the lines, so the result has none at its end, just like the
// templates.
std::string joinLines(std::initializer_list<std::string_view> lines) {
  std::string out;
  bool first = true;
  for (std::string_view line : lines) {
    if (!first) out += '\n';
    first = false;
    out += line;
  }
  return out;
}

// The expected texts are spelled out again here rather than taken from the code under test, so an
// accidental edit of a template makes a test fail.
const std::string kNodeJS =
    joinLines({"FROM node:18-alpine as build", "", "WORKDIR /app", "", "COPY package*.json ./",
               "RUN npm ci", "", "COPY . .", "RUN npm run build", "", "FROM nginx:alpine", "",
               "COPY --from=build /app/build /usr/share/nginx/html", "", "EXPOSE 80", "",
               R"(CMD ["nginx", "-g", "daemon off;"])"});
const std::string kPython =
    joinLines({"FROM python:3.11-slim", "", "WORKDIR /app", "", "COPY requirements.txt .",
               "RUN pip install --no-cache-dir -r requirements.txt", "", "COPY . .", "",
               "EXPOSE 8000", "", R"(CMD ["python", "app.py"])"});
const std::string kGeneric =
    joinLines({"FROM alpine:latest", "", "WORKDIR /app", "", "COPY . .", "", R"(CMD ["./app"])"});

// Comparing texts instead of a flag makes a failed check print the actual error message.
std::string errorText(const model::Status& status) {
  return status ? std::string("<ok>") : status.error().message;
}

// lstat reports on a link itself, which lets the callers tell a replaced link from one that was
// followed.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

TEST(CreateDockerfileTest, WritesTheTemplateOfTheKind) {
  // The mode of a new file depends on the umask, so a fixed 022 makes the 0644 check independent
  // of the environment. The old mask is put back at the end.
  const mode_t old_mask = ::umask(022);
  struct Case {
    std::string kind;
    const std::string* want;
    std::size_t size;
  };
  // Kinds that differ only in letter case get the generic text. The sizes are a second check
  // beside the text, as both copies of a template could be changed together.
  const Case cases[] = {
      {"nodejs", &kNodeJS, 222}, {"python", &kPython, 160}, {"NodeJS", &kGeneric, 57},
      {"node", &kGeneric, 57},   {"PYTHON", &kGeneric, 57}, {"", &kGeneric, 57},
      {"static", &kGeneric, 57},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string dir = testsupport::MakeTempDir();
    ASSERT_EQ(errorText(CreateDockerfile(dir, c.kind)), "<ok>");
    const std::string written = testsupport::ReadFile(dir + "/Dockerfile");
    EXPECT_EQ(written, *c.want);
    EXPECT_EQ(written.size(), c.size);
    EXPECT_EQ(GetDockerfileContent(c.kind), *c.want);
    // The whole mode is compared, file type included, so a link or extra permission bits would
    // fail.
    EXPECT_EQ(modeOf(dir + "/Dockerfile"), S_IFREG | 0644u);
  }
  ::umask(old_mask);
}

TEST(CreateDockerfileTest, ReplacesExistingEntryWithoutFollowingLinks) {
  const std::string dir = testsupport::MakeTempDir();
  const std::string outside = testsupport::MakeTempDir();
  // A file from the repository.
  testsupport::WriteFile(dir + "/Dockerfile", "FROM evil\nRUN something long enough to be longer\n",
                         0600);
  // The trailing slash also checks that the path is cleaned. The old file was longer and had mode
  // 0600, so leftover text or a kept mode would show that it was overwritten in place.
  ASSERT_EQ(errorText(CreateDockerfile(dir + "/", "python")), "<ok>");
  EXPECT_EQ(testsupport::ReadFile(dir + "/Dockerfile"), kPython);
  EXPECT_EQ(modeOf(dir + "/Dockerfile") & 07777, 0644u);

  // A link to a file elsewhere: the link is replaced, its target untouched.
  testsupport::WriteFile(outside + "/target", "original", 0600);
  ::unlink((dir + "/Dockerfile").c_str());
  // The link points into another directory, so writing through it would change a file outside the
  // work directory.
  ASSERT_EQ(::symlink((outside + "/target").c_str(), (dir + "/Dockerfile").c_str()), 0);
  ASSERT_EQ(errorText(CreateDockerfile(dir, "nodejs")), "<ok>");
  EXPECT_EQ(testsupport::ReadFile(outside + "/target"), "original");
  EXPECT_EQ(modeOf(outside + "/target") & 07777, 0600u);
  // The entry is now a regular file, which shows that the rename replaced the link itself.
  EXPECT_EQ(modeOf(dir + "/Dockerfile") & S_IFMT, static_cast<unsigned>(S_IFREG));
  EXPECT_EQ(testsupport::ReadFile(dir + "/Dockerfile"), kNodeJS);

  // A dangling link: nothing is created at its target.
  ::unlink((dir + "/Dockerfile").c_str());
  // The target does not exist, so an open that followed the link would create it there.
  ASSERT_EQ(::symlink((outside + "/created").c_str(), (dir + "/Dockerfile").c_str()), 0);
  ASSERT_EQ(errorText(CreateDockerfile(dir, "")), "<ok>");
  EXPECT_FALSE(testsupport::Exists(outside + "/created"));
  EXPECT_EQ(testsupport::ReadFile(dir + "/Dockerfile"), kGeneric);
}

TEST(CreateDockerfileTest, FileErrors) {
  const std::string dir = testsupport::MakeTempDir();
  // The temporary file cannot be created without its directory, yet the message names the
  // Dockerfile and shows no doubled slash.
  EXPECT_EQ(errorText(CreateDockerfile(dir + "/missing/", "nodejs")),
            "open " + dir + "/missing/Dockerfile: no such file or directory");
  // Here the temporary file is written in full and only the rename fails, as a file cannot replace
  // a directory. The error still reads as an open, and the count below expects the directory to be
  // the sole entry left.
  ASSERT_EQ(::mkdir((dir + "/Dockerfile").c_str(), 0755), 0);
  EXPECT_EQ(errorText(CreateDockerfile(dir, "nodejs")),
            "open " + dir + "/Dockerfile: is a directory");
  // No temporary file is left behind.
  EXPECT_EQ(std::system(("test $(ls -A " + dir + " | wc -l) -eq 1").c_str()), 0);
}

TEST(GenerateImageNameTest, UsesLastUrlPieceAndId) {
  struct Case {
    std::string url;
    std::string want;
  };
  // One ".git" is removed and only in lower case: "app.git.git" keeps "app.git", which is valid,
  // while "app.GIT" keeps its ending and, being invalid for its capitals, becomes "app-git". An
  // empty piece turns into "app".
  const Case cases[] = {
      {"ssh://host/org/My-App.git", "korvane/my-app-7:latest"},
      {"ssh://host/org/app", "korvane/app-7:latest"},
      {"app.git", "korvane/app-7:latest"},
      {"ssh://host/org/app.git.git", "korvane/app.git-7:latest"},
      {"ssh://host/org/app.GIT", "korvane/app-git-7:latest"},
      {"ssh://host/org/app/", "korvane/app-7:latest"},
      {".git", "korvane/app-7:latest"},
      {"", "korvane/app-7:latest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(generateImageName({.id = 7, .repo_url = c.url}), c.want);
  }
}

TEST(GenerateImageNameTest, PrefixNamesTheRegistryAndNamespace) {
  const model::Repo repo{.id = 7, .repo_url = "ssh://host/org/Pre"};
  // The prefix is put in front unchanged, dots, slash and port included; only the part after it is
  // made valid.
  EXPECT_EQ(generateImageName(repo, "registry.example.com/team"),
            "registry.example.com/team/pre-7:latest");
  EXPECT_EQ(generateImageName(repo, "localhost:5000"), "localhost:5000/pre-7:latest");
  EXPECT_EQ(generateImageName(repo), generateImageName(repo, "korvane"));
}

// A stand-in `docker`: records each invocation's arguments as one line, prints a line on each
// stream, and exits with the status named in the file "<verb>.status" if there is one.
void writeFakeDocker(const std::string& dir) {
  // A bar after each argument shows where arguments begin and end, even empty ones. The call is
  // logged and both streams are written before the script looks for its marker files, so a failing
  // or hanging command still leaves a trace. exec replaces the shell with sleep, so killing the
  // child leaves no sleeping process behind it.
  testsupport::WriteFile(dir + "/docker",
                         "#!/bin/sh\n"
                         "printf '%s|' \"$@\" >> " +
                             dir + "/calls; echo >> " + dir +
                             "/calls\n"
                             "echo \"$1 out\"; echo \"$1 err\" >&2\n"
                             "if [ -f " +
                             dir +
                             "/$1.sleep ]; then exec sleep 60; fi\n"
                             "if [ -f " +
                             dir + "/$1.status ]; then exit $(cat " + dir + "/$1.status); fi\n",
                         0755);
}

TEST(BuildAndPushImageTest, BuildsAndPushesUnderThePrefix) {
  const std::string bin = testsupport::MakeTempDir();
  writeFakeDocker(bin);
  // The script must be on PATH before the call. The old PATH comes back when the test ends.
  testsupport::PathPrefix path(bin);
  events::Subscription sink(1000);
  const model::Repo repo{.id = 7, .repo_url = "ssh://host/org/shop.git"};
  model::Result<std::string> image =
      BuildAndPushImage({}, sink, repo, "/w", {}, {}, "registry.example.com/team");
  ASSERT_OK(image);
  EXPECT_EQ(*image, "registry.example.com/team/shop-7:latest");
  // The log holds two lines, so no tag or second push ran without a unique tag.
  EXPECT_EQ(testsupport::ReadFile(bin + "/calls"),
            "build|-t|registry.example.com/team/shop-7:latest|/w|\n"
            "push|registry.example.com/team/shop-7:latest|\n");
}

TEST(BuildAndPushImageTest, BuildsThenPushes) {
  const std::string bin = testsupport::MakeTempDir();
  const std::string work = testsupport::MakeTempDir();
  writeFakeDocker(bin);
  testsupport::PathPrefix path(bin);
  events::Subscription sink(1000);
  const model::Repo repo{.id = 7, .repo_url = "ssh://host/org/My-App.git"};
  model::Result<std::string> image = BuildAndPushImage({}, sink, repo, work);
  ASSERT_OK(image);
  EXPECT_EQ(*image, "korvane/my-app-7:latest");
  EXPECT_EQ(testsupport::ReadFile(bin + "/calls"),
            "build|-t|korvane/my-app-7:latest|" + work + "|\npush|korvane/my-app-7:latest|\n");
  const auto lines = DrainLogs(sink);
  // Messages are compared per stream, because the order between stdout and stderr of one command
  // is not fixed.
  EXPECT_EQ(Messages(lines, "stdout"), (std::vector<std::string>{"build out", "push out"}));
  EXPECT_EQ(Messages(lines, "stderr"), (std::vector<std::string>{"build err", "push err"}));
}

TEST(BuildAndPushImageTest, Failures) {
  struct Case {
    std::string name;
    std::string failing_verb;  // which command exits with status 3
    std::string want;
    std::string calls;
  };
  // The expected calls show where the sequence stopped: a failed build must leave no push line in
  // the log.
  const Case cases[] = {
      {"build fails, no push", "build", "docker build failed: exit status 3",
       "build|-t|korvane/app-7:latest|WORK|\n"},
      {"push fails", "push", "docker push failed: exit status 3",
       "build|-t|korvane/app-7:latest|WORK|\npush|korvane/app-7:latest|\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bin = testsupport::MakeTempDir();
    const std::string work = testsupport::MakeTempDir();
    writeFakeDocker(bin);
    // The script exits with this number when its first argument is the verb in the file name, so
    // the other command still succeeds.
    testsupport::WriteFile(bin + "/" + c.failing_verb + ".status", "3");
    testsupport::PathPrefix path(bin);
    events::Subscription sink(1000);
    model::Result<std::string> image =
        BuildAndPushImage({}, sink, {.id = 7, .repo_url = "https://h/o/app.git"}, work);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message, c.want);
    std::string calls = c.calls;
    // The work directory is known only at run time, so the table holds WORK in its place.
    calls.replace(calls.find("WORK"), 4, work);
    EXPECT_EQ(testsupport::ReadFile(bin + "/calls"), calls);
  }
}

TEST(BuildAndPushImageTest, CommandsRunningPastTheirLimitsAreKilled) {
  struct Case {
    std::string sleeping_verb;
    std::string want;
    std::string calls;
  };
  // The two limits differ, so the number of seconds in the message shows which of them was applied
  // to the command.
  const Case cases[] = {
      {"build", "docker build failed: timed out after 1s", "build|-t|korvane/app-7:latest|WORK|\n"},
      {"push", "docker push failed: timed out after 2s",
       "build|-t|korvane/app-7:latest|WORK|\npush|korvane/app-7:latest|\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sleeping_verb);
    const std::string bin = testsupport::MakeTempDir();
    const std::string work = testsupport::MakeTempDir();
    writeFakeDocker(bin);
    // The mere presence of the file makes the script sleep; its content is not read.
    testsupport::WriteFile(bin + "/" + c.sleeping_verb + ".sleep", "");
    testsupport::PathPrefix path(bin);
    events::Subscription sink(1000);
    const auto started = std::chrono::steady_clock::now();
    model::Result<std::string> image =
        BuildAndPushImage({}, sink, {.id = 7, .repo_url = "https://h/o/app.git"}, work,
                          std::chrono::seconds(1), std::chrono::seconds(2));
    // The script would sleep for 60 seconds, so ending within 30 shows that it was killed and not
    // waited for. The wide margin allows for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message, c.want);
    std::string calls = c.calls;
    calls.replace(calls.find("WORK"), 4, work);
    EXPECT_EQ(testsupport::ReadFile(bin + "/calls"), calls);
  }
}

TEST(BuildAndPushImageTest, DockerMissingFromPath) {
  const std::string empty = testsupport::MakeTempDir();
  // PATH is replaced and not extended, so a docker installed on the machine cannot be found.
  testsupport::ScopedEnv path("PATH", empty);
  events::Subscription sink(1000);
  model::Result<std::string> image =
      BuildAndPushImage({}, sink, {.id = 1, .repo_url = "x/app"}, empty);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message,
            "docker build failed: exec: \"docker\": executable file not found in $PATH");
  // The command never started, so there is no output and no log event either.
  EXPECT_EQ(sink.Size(), 0u);
}

TEST(BuildAndPushImageTest, StopDuringBuildKillsIt) {
  const std::string bin = testsupport::MakeTempDir();
  // The line "started" tells the test that the child is running, and exec makes the sleep the very
  // process that gets killed.
  testsupport::WriteFile(bin + "/docker", "#!/bin/sh\necho started\nexec sleep 60\n", 0755);
  testsupport::PathPrefix path(bin);
  std::stop_source source;
  events::Subscription sink(1000);
  model::Result<std::string> image;
  // The call blocks until the build ends, so it runs on its own thread while the test asks for the
  // stop.
  std::jthread run([&] {
    image = BuildAndPushImage(source.get_token(), sink, {.id = 2, .repo_url = "a/b"}, bin);
  });
  (void)testsupport::WaitFor([&] { return sink.Size() != 0; });
  // Stopping only after the first event makes sure a running build is interrupted, not one that
  // has yet to start.
  source.request_stop();
  // The join must come before image is read, because the other thread writes it.
  run.join();
  ASSERT_FALSE(image);
  // A stop is reported by the signal that ended the child, unlike a limit, which gives "timed out
  // after".
  EXPECT_EQ(image.error().message, "docker build failed: signal: killed");
  EXPECT_EQ(Messages(DrainLogs(sink), "stdout"), std::vector<std::string>{"started"});
}

TEST(BuildAndPushImageTest, RealDockerWithoutEngineFailsTheBuild) {
  if (std::system("command -v docker >/dev/null 2>&1") != 0) GTEST_SKIP() << "no docker on PATH";
  const std::string work = testsupport::MakeTempDir();
  ASSERT_EQ(errorText(CreateDockerfile(work, "")), "<ok>");
  // No socket exists at this path, so the client cannot reach an engine even if one runs on the
  // machine.
  testsupport::ScopedEnv host("DOCKER_HOST", "unix://" + work + "/no-engine.sock");
  events::Subscription sink(1000);
  model::Result<std::string> image =
      BuildAndPushImage({}, sink, {.id = 3, .repo_url = "https://h/o/app.git"}, work);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message, "docker build failed: exit status 1");
  EXPECT_GT(sink.Size(), 0u);  // the client says why
}

}  // namespace
}  // namespace korvane::image
