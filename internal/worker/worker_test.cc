#include "internal/worker/worker.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/image/image.h"
#include "internal/k8s/manifests.h"
#include "internal/logging/log.h"
#include "tests/support/testsupport.h"

namespace korvane::worker {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteScript;

// A migrated database, stand-in docker and kubectl in a bin directory (with git beside them)
// and a bare repository to clone.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = dir_.str() + "/test.db";
    db_ = db::Open(db_path_);
    ASSERT_OK(db::Migrate(*db_, testsupport::MigrationsDir().string()));
    bin_ = dir_.path() / "bin";
    fs::create_directory(bin_);
    // Tests replace PATH with this one directory, so the real git has to be reachable from it.
    // Anything not placed here, such as a docker installed on the machine, stays invisible to the
    // job.
    fs::create_symlink("/usr/bin/git", bin_ / "git");
    // docker: records every call; a file <subcommand>.exit sets its status.
    testsupport::WriteStandIn(bin_, {.name = "docker",
                                     .record = dir_.path(),
                                     .say = "docker $1 output",
                                     .per_subcommand = true});
    // Unlike docker, one set of files serves every kubectl call: "kubectl.args" for the arguments,
    // "kubectl.stdin" for the manifest, "kubectl.exit" and "kubectl.sleep" as controls. Its output
    // goes to stderr.
    testsupport::WriteStandIn(bin_, {.name = "kubectl",
                                     .record = dir_.path(),
                                     .args_once = true,
                                     .read_stdin = true,
                                     .say_err = "applied"});
    url_ = testsupport::MakeBareRepo(dir_.path() / "My-App.git");
  }

  // Clones land in /tmp, outside dir_, so the temporary directory's own cleanup does not reach
  // them. The error_code overload keeps a removal failure from throwing, and jobs that never
  // cloned simply have nothing to remove.
  void TearDown() override {
    std::error_code ec;
    for (std::int64_t id : ids_) fs::remove_all(cloneDir(id), ec);
  }

  // Inserts a record with a process-unique ID, so that /tmp/repo-<id> is ours alone.
  std::int64_t insert(const std::string& status, const std::string& type = "nodejs") {
    const std::int64_t id = testsupport::UniqueRepoID();
    // Noted before the insert, so that TearDown cleans up even if the test ends early.
    ids_.push_back(id);
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(db_path_.c_str(), &raw), SQLITE_OK);
    // The starting values are markers. A last_error of 'old' survives only if the job leaves the
    // record alone, and the NULL image_tag lets has_value() tell whether the job got far enough to
    // store one.
    const std::string sql =
        "INSERT INTO repos (id, repo_url, status, user_id, type, image_tag, last_error, "
        "created_at, updated_at) VALUES (" +
        std::to_string(id) + ", '" + url_ + "', '" + status + "', 'u1', '" + type +
        "', NULL, 'old', '2024-01-01 00:00:00+00:00', "
        "'2024-01-01 00:00:00+00:00')";
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    return id;
  }

  // Each call builds a fresh worker over the fixture's database, sink and queue, and runs one job
  // on the calling thread without going through the queue. "kube.yaml" and "team" reappear in the
  // recorded kubectl arguments; the destinations keep their defaults, which is why clones are
  // looked up with cloneDir(id).
  model::Status process(std::int64_t id, std::stop_token stop = {}, StepTimeouts limits = {}) {
    Worker w = NewWorker(0, *db_, sink_, jobs_, "kube.yaml", "team", limits);
    return w.processJob(stop, id);
  }

  // Runs a statement on a connection of its own, beside the one held by db_. A failed open returns
  // from this helper only; the calling test carries on with the failure recorded.
  void sql(const std::string& statement) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_path_.c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }

  // Falls back to an empty record after noting the failure, so that a caller's comparisons fail in
  // turn instead of dereferencing an error.
  model::Repo stored(std::int64_t id) {
    auto got = db::NewRepoStore(*db_).Get(id);
    EXPECT_TRUE(got) << got.error().message;
    return got ? *got : model::Repo{};
  }

  // Types of the non-log events in the sink, in order.
  std::vector<std::string> statusEvents() {
    // Popping empties the sink, so each call reports just what was sent since the previous one.
    // The tests that loop over cases rely on this to see one job's events at a time.
    std::vector<std::string> types;
    while (auto e = sink_.TryPop()) {
      if ((*e)->type != events::kLog) types.push_back((*e)->type);
    }
    return types;
  }

  testsupport::TempDir dir_;
  std::string db_path_;
  std::unique_ptr<db::Database> db_;
  fs::path bin_;
  std::string url_;
  std::vector<std::int64_t> ids_;
  // Nothing pops from this sink while a job runs; its events wait here until the test reads them
  // after the job has returned.
  events::Subscription sink_{100000};
  JobQueue jobs_;
  // Swallows the log lines for the lifetime of the fixture. A test that wants to read them
  // installs a capture of its own.
  logging::Capture quiet_{[](std::string_view) {}};
};

TEST_F(WorkerTest, SuccessfulJobDeploysAndRecordsEverything) {
  testsupport::ScopedEnv path("PATH", bin_.string());
  const std::int64_t id = insert("need_to_deploy");
  ASSERT_TRUE(process(id)) << stored(id).last_error.value_or("");

  const model::Repo r = stored(id);
  EXPECT_EQ(r.status, "deployed");
  // The name comes from the last part of the URL, lower-cased and without ".git", joined to the
  // ID: "My-App.git" with ID 42 gives "korvane/my-app-42:latest".
  EXPECT_EQ(r.image_tag, "korvane/my-app-" + std::to_string(id) + ":latest");
  EXPECT_EQ(r.last_error, std::nullopt);
  EXPECT_EQ(ReadFile(cloneDir(id) + "/Dockerfile"), image::GetDockerfileContent("nodejs"));
  EXPECT_TRUE(fs::exists(cloneDir(id) + "/package.json"));  // the clone is there
  // Comparing the whole file checks the order, build before push, and also that docker was called
  // exactly twice.
  EXPECT_EQ(ReadFile(dir_.path() / "docker.calls"),
            "build -t " + *r.image_tag + " " + cloneDir(id) + "\npush " + *r.image_tag + "\n");
  EXPECT_EQ(ReadFile(dir_.path() / "kubectl.args"),
            "apply -f - --kubeconfig kube.yaml --namespace team\n");
  // The expected manifest is built from the record as stored after the job, so the applied text
  // and the final row have to agree.
  EXPECT_EQ(ReadFile(dir_.path() / "kubectl.stdin"), k8s::GenerateFullManifest(r, *r.image_tag));

  std::vector<std::string> types;
  bool saw_docker_line = false, saw_kubectl_line = false;
  while (auto e = sink_.TryPop()) {
    const events::Event& ev = **e;
    if (ev.type == events::kLog) {
      const auto& msg = std::get<std::string>(ev.data.at("message"));
      // Docker's lines carry a "stream" key and kubectl's a "source" key; checking the key along
      // with the text ties each line to the command it came from.
      saw_docker_line |= msg == "docker build output" && ev.data.contains("stream");
      saw_kubectl_line |= msg == "applied" && ev.data.contains("source");
    } else {
      types.push_back(ev.type);
    }
  }
  EXPECT_EQ(types, (std::vector<std::string>{"deploy_started", "deploy_success"}));
  EXPECT_TRUE(saw_docker_line);
  EXPECT_TRUE(saw_kubectl_line);

  // A second job of the same repository clones again over the old clone and succeeds.
  ASSERT_TRUE(process(id)) << stored(id).last_error.value_or("");
  EXPECT_EQ(stored(id).status, "deployed");
}

TEST_F(WorkerTest, FailuresEndInErrWithTheStepsText) {
  struct Case {
    std::string name;
    std::string fail_file;  // file under the test dir holding an exit status
    std::string want_error;
    bool image_tag_set;
  };
  // The tag is stored only once the push has succeeded, so just the apply case leaves one behind.
  // The docker steps prefix their errors, while a kubectl failure is stored as the bare exit
  // status.
  const Case cases[] = {
      {"build", "build.exit", "docker build failed: exit status 1", false},
      {"push", "push.exit", "docker push failed: exit status 3", false},
      {"apply", "kubectl.exit", "exit status 1", true},
  };
  testsupport::ScopedEnv path("PATH", bin_.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file's content becomes the exit status. Push uses 3 rather than 1 to show that the
    // number in the message is the tool's own.
    testsupport::WriteFile(dir_.path() / c.fail_file, c.name == "push" ? "3" : "1");
    const std::int64_t id = insert("need_to_deploy");
    model::Status s = process(id);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.want_error);
    const model::Repo r = stored(id);
    EXPECT_EQ(r.status, "err");
    EXPECT_EQ(r.last_error, c.want_error);
    EXPECT_EQ(r.image_tag.has_value(), c.image_tag_set);
    EXPECT_EQ(statusEvents(), (std::vector<std::string>{"deploy_started", "deploy_error"}));
    // A control file left in place would stop the next case too early: with "build.exit" still
    // there, the push case would fail in the build.
    fs::remove(dir_.path() / c.fail_file);
  }
}

TEST_F(WorkerTest, MissingToolsAndMissingRecord) {
  fs::remove(bin_ / "docker");
  testsupport::ScopedEnv path("PATH", bin_.string());
  // Starting from "err" also shows that a record which failed before is processed again.
  const std::int64_t id = insert("err");
  model::Status s = process(id);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "docker build failed: exec: \"docker\": executable file not found in $PATH");
  EXPECT_EQ(stored(id).last_error, s.error().message);

  const std::int64_t none = testsupport::UniqueRepoID();
  s = process(none);
  ASSERT_FALSE(s);
  // Without a row there is nowhere to store the error, so the returned status is its only trace.
  EXPECT_EQ(s.error().message, "failed to get repo: sql: no rows in result set");
  // One pair for two jobs: both events belong to the job without docker, and the job without a
  // record sent none.
  EXPECT_TRUE(statusEvents() == (std::vector<std::string>{"deploy_started", "deploy_error"}));

  const std::int64_t bad_url = insert("need_to_deploy");
  sqlite3* raw = nullptr;
  sqlite3_open(db_path_.c_str(), &raw);
  sqlite3_exec(raw,
               ("UPDATE repos SET repo_url = 'file:///nonexistent/x.git' WHERE id = " +
                std::to_string(bad_url))
                   .c_str(),
               nullptr, nullptr, nullptr);
  sqlite3_close(raw);
  s = process(bad_url);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "exit status 128");  // git's own status, unwrapped
  EXPECT_EQ(stored(bad_url).status, "err");
}

TEST_F(WorkerTest, StoppedAndDeletedRecordsAreSkipped) {
  testsupport::ScopedEnv path("PATH", bin_.string());
  for (const std::string status : {"stopped", "deleted"}) {
    const std::int64_t id = insert(status);
    ASSERT_TRUE(process(id));
    const model::Repo r = stored(id);
    EXPECT_EQ(r.status, status);
    // Both outcomes of a job that runs would replace this marker, success with NULL and failure
    // with its own text, so "old" means that the row was not rewritten.
    EXPECT_EQ(r.last_error, "old");
    EXPECT_TRUE(statusEvents().empty());
    EXPECT_FALSE(fs::exists(cloneDir(id)));
  }
}

TEST_F(WorkerTest, StopDuringBuildKillsItAndRecordsTheKill) {
  testsupport::ScopedEnv path("PATH", bin_.string());
  testsupport::WriteFile(dir_.path() / "build.sleep", "");
  const std::int64_t id = insert("need_to_deploy");
  std::stop_source stop;
  // Waiting for the recorded call places the stop inside the build; an earlier one could hit the
  // clone and end with another error. The jthread is declared after `stop`, so it is joined before
  // `stop` goes away, even when an assertion returns early.
  std::jthread stopper([&] {
    // Stop once the build has started (its call is recorded).
    (void)testsupport::WaitFor([&] { return fs::exists(dir_.path() / "docker.calls"); });
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  model::Status s = process(id, stop.get_token());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "docker build failed: signal: killed");
  // The bound separates a killed build from one that was left to sleep to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(stored(id).status, "err");
}

TEST_F(WorkerTest, CancelThroughTheRegistryKillsTheBuild) {
  testsupport::ScopedEnv path("PATH", bin_.string());
  testsupport::WriteFile(dir_.path() / "build.sleep", "");
  const std::int64_t id = insert("need_to_deploy");
  // Declared before the worker and the thread because both hold on to it; it has to outlive them.
  CancelRegistry cancels;
  std::jthread canceller([&] {
    (void)testsupport::WaitFor([&] { return fs::exists(dir_.path() / "docker.calls"); });
    // Cancel returns true only for an ID with a running job, so this also checks that the job
    // registered itself.
    EXPECT_TRUE(cancels.Cancel(id));
  });
  Worker w = NewWorker(0, *db_, sink_, jobs_, "kube.yaml", "team");
  // The registry is given with `enabled` off: killing a job through it does not depend on the rest
  // of the lifecycle handling. This has to precede processJob, which reads these settings.
  w.SetLifecycle({.enabled = false, .cancels = &cancels});
  model::Status s = w.processJob({}, id);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "docker build failed: signal: killed");
  // Joined here so that the thread's own Cancel is over before the next call asks about the same
  // ID.
  canceller.join();
  // The job's entry is gone once it ended.
  EXPECT_FALSE(cancels.Cancel(id));
}

TEST_F(WorkerTest, PlantedNulByteFailsTheJobBeforeAnyCommand) {
  // A URL that the system would cut at the NUL down to another repository's image name.
  struct Case {
    std::string column;
    // An SQL expression rather than a plain value: sqlite3_exec takes a C string, which would end
    // at a literal NUL, so char(0) has SQLite create the byte itself.
    std::string value_sql;
    std::string want;
  };
  const Case cases[] = {
      {"repo_url", "'/srv/x/base-7:latest' || char(0)", "repo_url must not contain a NUL byte"},
      {"user_id", "'u' || char(0) || 'x'", "user_id must not contain a NUL byte"},
      {"type", "'nodejs' || char(0)", "type must not contain a NUL byte"},
  };
  testsupport::ScopedEnv path("PATH", bin_.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    const std::int64_t id = insert("need_to_deploy");
    // insert() puts its values between quotes, so an expression can only be brought in by a later
    // update.
    sql("UPDATE repos SET " + c.column + " = " + c.value_sql + " WHERE id = " + std::to_string(id));
    model::Status s = process(id);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.want);
    const model::Repo r = stored(id);
    EXPECT_EQ(r.status, "err");
    EXPECT_EQ(r.last_error, c.want);
    EXPECT_FALSE(fs::exists(cloneDir(id)));  // git never ran
    EXPECT_FALSE(fs::exists(dir_.path() / "docker.calls"));
    EXPECT_FALSE(fs::exists(dir_.path() / "kubectl.args"));
    EXPECT_EQ(statusEvents(), (std::vector<std::string>{"deploy_started", "deploy_error"}));
  }
}

TEST_F(WorkerTest, StalledCloneTimesOutAsAnOrdinaryFailure) {
  testsupport::ScopedEnv path("PATH", bin_.string());
  testsupport::SilentServer server;
  const std::int64_t id = insert("need_to_deploy");
  sql("UPDATE repos SET repo_url = '" + server.URL("stalled.git") +
      "' WHERE id = " + std::to_string(id));
  // Without a limit this job would wait for as long as the server holds; the watchdog makes
  // such a failure end instead of hanging the suite.
  std::stop_source watchdog;
  // Waits up to 60 seconds, or until its own stop is requested. The predicate is constantly false,
  // so wait_for returns false in both situations and the inner check has to tell them apart: only
  // a real timeout stops the job.
  std::jthread timer([&](std::stop_token done) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, done, std::chrono::seconds(60), [] { return false; })) {
      if (!done.stop_requested()) watchdog.request_stop();
    }
  });
  // Only the clone limit is shortened; the other steps keep their defaults. The limit's value
  // shows up in the message as "1s".
  model::Status s =
      process(id, watchdog.get_token(), StepTimeouts{.clone = std::chrono::seconds(1)});
  // Wakes the timer at once, so that the test does not sit out the rest of the 60 seconds.
  timer.request_stop();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "git clone timed out after 1s");
  EXPECT_GE(server.Accepted(), 1u);  // git did reach the server
  const model::Repo r = stored(id);
  EXPECT_EQ(r.status, "err");
  EXPECT_EQ(r.last_error, "git clone timed out after 1s");
  EXPECT_FALSE(fs::exists(dir_.path() / "docker.calls"));
}

TEST_F(WorkerTest, LaterStepsRunningPastTheirLimitsFailTheJob) {
  struct Case {
    std::string sleep_file;
    std::string want;
    bool image_tag_set;
  };
  // Each step has a different limit, so the seconds in the message prove which one was applied: 1
  // for build, 2 for push, 3 for apply. As with plain failures, only a job that got past the push
  // has its tag stored.
  const Case cases[] = {
      {"build.sleep", "docker build failed: timed out after 1s", false},
      {"push.sleep", "docker push failed: timed out after 2s", false},
      {"kubectl.sleep", "kubectl apply timed out after 3s", true},
  };
  // The clone gets a generous limit so that it is not the step that runs out of time.
  const StepTimeouts limits{.clone = std::chrono::seconds(60),
                            .build = std::chrono::seconds(1),
                            .push = std::chrono::seconds(2),
                            .apply = std::chrono::seconds(3)};
  testsupport::ScopedEnv path("PATH", bin_.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sleep_file);
    testsupport::WriteFile(dir_.path() / c.sleep_file, "");
    const std::int64_t id = insert("need_to_deploy");
    const auto started = std::chrono::steady_clock::now();
    model::Status s = process(id, {}, limits);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.want);
    const model::Repo r = stored(id);
    EXPECT_EQ(r.status, "err");
    EXPECT_EQ(r.last_error, c.want);
    EXPECT_EQ(r.image_tag.has_value(), c.image_tag_set);
    EXPECT_EQ(statusEvents(), (std::vector<std::string>{"deploy_started", "deploy_error"}));
    fs::remove(dir_.path() / c.sleep_file);
  }
}

TEST_F(WorkerTest, GitGetsTheLowSpeedAbortThroughItsEnvironment) {
  // A stand-in git that records its arguments and the two variables, then fails.
  const fs::path fake_bin = dir_.path() / "fake-git-bin";
  fs::create_directory(fake_bin);
  // Each argument is followed by '|', which makes the boundaries between them visible in the file.
  // Exit status 5 ends the job at the clone, so no docker or kubectl is needed here.
  WriteScript(fake_bin / "git",
              "printf '%s|' \"$@\" > '" + dir_.str() +
                  "/git.args'\n"
                  "echo \"$GIT_HTTP_LOW_SPEED_LIMIT/$GIT_HTTP_LOW_SPEED_TIME\" > '" +
                  dir_.str() + "/git.env'\nexit 5");
  testsupport::ScopedEnv path("PATH", fake_bin.string() + ":/usr/bin:/bin");
  const std::int64_t id = insert("need_to_deploy");
  model::Status s = process(id);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "exit status 5");
  // The "--" ends git's options, so that a URL starting with a dash is taken as a URL and not as a
  // switch.
  EXPECT_EQ(ReadFile(dir_.path() / "git.args"), "clone|--|" + url_ + "|" + cloneDir(id) + "|");
  // Holds only while neither variable is set in the environment the tests run in, since a value
  // already there takes precedence over the worker's.
  EXPECT_EQ(ReadFile(dir_.path() / "git.env"),
            std::string(kGitLowSpeedLimit) + "/" + std::string(kGitLowSpeedTime) + "\n");

  // Settings of the service's own environment are left as they are.
  testsupport::ScopedEnv limit("GIT_HTTP_LOW_SPEED_LIMIT", "5");
  testsupport::ScopedEnv time("GIT_HTTP_LOW_SPEED_TIME", "7");
  // The record is in "err" by now and is processed again; the script truncates its files, so the
  // next check sees this run's values alone.
  ASSERT_FALSE(process(id));
  EXPECT_EQ(ReadFile(dir_.path() / "git.env"), "5/7\n");
}

TEST_F(WorkerTest, EntryPlantedAtTheCloneDirectoryIsNeverWrittenThrough) {
  testsupport::ScopedEnv path("PATH", bin_.string());
  const fs::path target = dir_.path() / "victim";
  fs::create_directory(target);
  const std::int64_t id = insert("need_to_deploy");
  const std::string dir = cloneDir(id);
  // Another local user keeps planting a link where the clone directory goes.
  std::atomic<bool> done = false;
  // One is there before the job starts; the loop plants again after each removal.
  ASSERT_EQ(::symlink(target.c_str(), dir.c_str()), 0);
  // symlink fails while the path exists, so the loop spins until the job removes the entry and
  // then tries to take the place before the new directory is created. Its result is ignored, as
  // failing is the usual case.
  std::jthread planter([&] {
    while (!done) (void)::symlink(target.c_str(), dir.c_str());
  });
  model::Status s = process(id);
  done = true;
  planter.join();
  // The one thing that must hold whoever wins: the link's target stays empty.
  EXPECT_TRUE(fs::is_empty(target)) << "something was written through the planted link";
  std::error_code ec;
  // Both outcomes are accepted because timing decides between them. Either the job created its own
  // directory and cloned into it, or a new link got there first and the job gave up with "file
  // exists".
  if (s) {
    EXPECT_FALSE(fs::is_symlink(dir, ec));
    EXPECT_TRUE(fs::exists(dir + "/package.json"));
  } else {
    EXPECT_EQ(s.error().message, "failed to create clone directory " + dir + ": file exists");
    EXPECT_EQ(stored(id).last_error, s.error().message);
  }
  // remove takes away a link itself, not its target. On a real clone it fails because the
  // directory is not empty, and the clone is left for TearDown.
  fs::remove(dir, ec);  // a link planted after the job
}

// git keeps the URL in the clone's .git/config, which the templates' COPY puts into the image:
// a password there is replaced by "***" after the clone (git reaches the https URL through a
// rewrite to the local repository).
TEST_F(WorkerTest, PasswordOfTheURLIsNotLeftInTheClone) {
  testsupport::ScopedEnv path("PATH", bin_.string());
  const std::string with_password = "https://deploy:s3cret@git.example.invalid/org/My-App.git";
  const std::string gitconfig = dir_.str() + "/gitconfig";
  testsupport::WriteFile(gitconfig,
                         "[url \"" + url_ + "\"]\n\tinsteadOf = " + with_password + "\n");
  const testsupport::ScopedEnv global("GIT_CONFIG_GLOBAL", gitconfig);
  url_ = with_password;
  const std::int64_t id = insert("need_to_deploy");
  ASSERT_OK(process(id));
  const std::string config = ReadFile(cloneDir(id) + "/.git/config");
  EXPECT_EQ(config.find("s3cret"), std::string::npos) << config;
  EXPECT_NE(config.find("url = https://deploy:***@git.example.invalid/org/My-App.git\n"),
            std::string::npos)
      << config;
}

TEST_F(WorkerTest, RunTakesJobsUntilTheQueueCloses) {
  testsupport::ScopedEnv path("PATH", bin_.string());
  const std::int64_t a = insert("need_to_deploy");
  const std::int64_t b = insert("need_to_deploy");
  ASSERT_EQ(jobs_.TryPush(a), JobQueue::PushResult::kAccepted);
  ASSERT_EQ(jobs_.TryPush(b), JobQueue::PushResult::kAccepted);
  // Closed before Run starts: the two accepted IDs are still handed out, and Run returns once they
  // are done. With an empty stop token, closing the queue is the only thing that can end the loop.
  jobs_.Close();
  std::vector<std::string> lines;
  {
    // Scoped so that the capture is gone before `lines` is read; the vector is declared outside
    // because the callback refers to it.
    logging::Capture capture([&](std::string_view l) { lines.emplace_back(l); });
    Worker w = NewWorker(5, *db_, sink_, jobs_, "k", "n");
    w.Run({});
  }
  EXPECT_EQ(stored(a).status, "deployed");
  EXPECT_EQ(stored(b).status, "deployed");
  ASSERT_FALSE(lines.empty());
  // Compared by their ends, as something precedes the message in each line.
  EXPECT_TRUE(lines.front().ends_with(" Worker 5 started\n"));
  EXPECT_TRUE(lines.back().ends_with(" Worker 5 shutting down\n"));
  EXPECT_EQ(jobs_.TryPush(a), JobQueue::PushResult::kClosed);
}

TEST(CloneDirTest, UnderTheWorkDirectory) {
  EXPECT_EQ(cloneDir(7), "/tmp/repo-7");
  EXPECT_EQ(cloneDir(1234), "/tmp/repo-1234");
  EXPECT_EQ(cloneDir(7, "/srv/korvane"), "/srv/korvane/repo-7");
  // A trailing slash in the work directory is not doubled.
  EXPECT_EQ(cloneDir(7, "/srv/korvane/"), "/srv/korvane/repo-7");
  // The ID is appended as it prints, so its minus sign follows the dash of "repo-".
  EXPECT_EQ(cloneDir(-2, "work"), "work/repo--2");
}

}  // namespace
}  // namespace korvane::worker

namespace korvane::worker {
namespace {

// Workers whose sink is drained into a JobLog, as in the service, so that each job's row gets
// the lines the drainer recorded.
class WorkerHistoryTest : public WorkerTest {
 protected:
  void TearDown() override {
    sink_->Close();
    drainer_.Wait();
    WorkerTest::TearDown();
  }
  model::Status run(std::int64_t id, std::int64_t keep = config::kDefaultDeployHistory) {
    Worker w = NewWorker(0, *db_, *sink_, jobs_, "kube.yaml", "team", {}, {},
                         {.log = &log_, .keep = keep});
    return w.processJob({}, id);
  }
  std::vector<db::Deployment> rows(std::int64_t id) {
    auto listed = db_->Deployments().List(id);
    EXPECT_TRUE(listed) << listed.error().message;
    return listed ? *listed : std::vector<db::Deployment>{};
  }
  std::string logOf(std::int64_t id, std::int64_t number) {
    auto got = db_->Deployments().Get(id, number);
    EXPECT_TRUE(got && got->has_value());
    return got && got->has_value() ? (*got)->log.value_or("<null>") : "<none>";
  }
  static std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      if (end == std::string::npos) {
        lines.push_back(text.substr(at) + "<no newline>");
        break;
      }
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }
  // "<time> <what>" with the time in RFC 3339 form: the part after it.
  static std::string afterTime(const std::string& line) {
    const std::size_t space = line.find(' ');
    EXPECT_NE(space, std::string::npos) << line;
    const std::string time = line.substr(0, space);
    EXPECT_TRUE(time.size() >= 20 && time[4] == '-' && time[10] == 'T') << line;
    return space == std::string::npos ? line : line.substr(space + 1);
  }

  // Hides the base fixture's sink_. The order of these members matters: drainer_ uses the two
  // above it, so it is created last and destroyed first.
  std::shared_ptr<events::Subscription> sink_ = std::make_shared<events::Subscription>();
  JobLog log_;
  SinkDrainer drainer_{sink_, log_};
};

TEST_F(WorkerHistoryTest, EachJobGetsARowWithItsLog) {
  testsupport::ScopedEnv path("PATH", bin_.string());
  const std::int64_t id = insert("need_to_deploy");
  ASSERT_OK(run(id));
  std::vector<db::Deployment> listed = rows(id);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].number, 1);
  EXPECT_EQ(listed[0].kind, "build");
  EXPECT_EQ(listed[0].state, "succeeded");
  EXPECT_EQ(listed[0].error, std::nullopt);
  EXPECT_EQ(listed[0].image_tag, stored(id).image_tag);
  ASSERT_TRUE(listed[0].finished_at);

  std::vector<std::string> lines = split(logOf(id, 1));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(afterTime(lines.front()), "status deploying");
  EXPECT_EQ(afterTime(lines.back()), "status deployed");
  std::vector<std::string> bodies;
  for (const std::string& l : lines) bodies.push_back(afterTime(l));
  auto has = [&](const std::string& body) {
    return std::find(bodies.begin(), bodies.end(), body) != bodies.end();
  };
  EXPECT_TRUE(has("stdout docker build output"));
  EXPECT_TRUE(has("stdout docker push output"));
  EXPECT_TRUE(has("kubectl applied"));
  // Git reports its progress on stderr, and the rest of the line names the directory, so only the
  // beginning is compared.
  EXPECT_TRUE(std::any_of(bodies.begin(), bodies.end(), [](const std::string& b) {
    return b.starts_with("stderr Cloning into");
  }));

  // A failing build: the row says so, with the error as the last line.
  testsupport::WriteFile(dir_.path() / "build.exit", "1");
  ASSERT_FALSE(run(id));
  listed = rows(id);
  ASSERT_EQ(listed.size(), 2u);
  // Rows are listed newest first, so the job that just ran is at index 0.
  EXPECT_EQ(listed[0].number, 2);
  EXPECT_EQ(listed[0].state, "failed");
  EXPECT_EQ(listed[0].error, "docker build failed: exit status 1");
  lines = split(logOf(id, 2));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(afterTime(lines.front()), "status deploying");
  EXPECT_EQ(afterTime(lines.back()), "status err: docker build failed: exit status 1");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), lines.front()), 1);  // this job's lines only

  // Retention: a third job with a history of two drops the first row.
  fs::remove(dir_.path() / "build.exit");
  // With rows 1 and 2 present, opening row 3 exceeds the limit of two and drops the oldest.
  // Numbering continues at 3 instead of reusing a freed number.
  ASSERT_OK(run(id, 2));
  listed = rows(id);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].number, 3);
  EXPECT_EQ(listed[1].number, 2);
}

TEST_F(WorkerHistoryTest, SkippedJobsOpenNoRow) {
  testsupport::ScopedEnv path("PATH", bin_.string());
  for (const std::string status : {"stopped", "deleted"}) {
    const std::int64_t id = insert(status);
    ASSERT_OK(run(id));
    EXPECT_TRUE(rows(id).empty()) << status;
  }
  const std::int64_t none = testsupport::UniqueRepoID();
  // A missing record fails the job before a row is opened, so even this failure leaves no history.
  ASSERT_FALSE(run(none));
  EXPECT_TRUE(rows(none).empty());
}

TEST_F(WorkerHistoryTest, LongOutputKeepsTheLastLinesAfterOneNote) {
  testsupport::WriteStandIn(bin_, {.name = "docker",
                                   .record = dir_.path(),
                                   .say = "$(/usr/bin/seq -f 'build line %g' 1 1500)",
                                   .per_subcommand = true});
  testsupport::ScopedEnv path("PATH", bin_.string());
  const std::int64_t id = insert("need_to_deploy");
  ASSERT_OK(run(id));
  const std::vector<std::string> lines = split(logOf(id, 1));
  // The note comes on top of the kept lines, hence one more than the limit.
  ASSERT_EQ(lines.size(), JobLog::kMaxLines + 1);
  // The job had 2 status lines, the clone's, 1500 of each docker call and kubectl's: the
  // last 1000 are push lines 503 to 1500, kubectl's and the final status.
  const std::string& note = lines.front();
  ASSERT_TRUE(note.ends_with(" earlier lines left out")) << note;
  // stol reads the leading count and stops at the space. The note carries no time, so afterTime is
  // not used on it.
  EXPECT_GE(std::stol(note), 1003 + 1);
  // The last two of the 1000 kept lines are kubectl's and the final status, which leaves 998 for
  // the push: 1500 - 998 = 502 of its lines are dropped, and number 503 is the first to remain.
  EXPECT_EQ(afterTime(lines[1]), "stdout build line 503");
  EXPECT_EQ(afterTime(lines.back()), "status deployed");
  EXPECT_EQ(afterTime(lines[lines.size() - 2]), "kubectl applied");
}

}  // namespace
}  // namespace korvane::worker
