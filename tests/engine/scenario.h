#pragma once

// One korvane service for an engine scenario: its own working directory and database, the
// real `docker` against the test engine first on PATH, images named under the test registry,
// and a kubectl stand-in that records the manifests it is given. Local Git repositories to
// register, and readers of the records, the deployment logs and the registry.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/reliability/harness.h"
#include "tests/support/docker_engine.h"

namespace korvane::engine_test {

using Files = std::map<std::string, std::string>;  // path in the repository -> content

// A nodejs repository: package.json whose "build" script makes build/ and then runs
// `build_script`, and a package-lock.json, no dependencies.
[[nodiscard]] Files NodeFiles(const std::string& build_script);
// A python repository: an empty requirements.txt and an app.py answering "hello python" on
// port 8000.
[[nodiscard]] Files PythonFiles();
// A generic repository: an executable ./app printing "hello generic".
[[nodiscard]] Files GenericFiles();

// Writes a DOCKER_CONFIG directory whose credentials for `registry` are the test user with
// `password`.
void WriteCredentials(const std::string& config_dir, const std::string& registry,
                      const std::string& password);

class Scenario {
 public:
  explicit Scenario(testsupport::DockerEngine& engine);
  ~Scenario();
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;

  // Starts korvane with `env` over the scenario's settings; false when it does not answer.
  [[nodiscard]] bool Start(const std::map<std::string, std::string>& env = {});
  [[nodiscard]] std::string Dir() const { return service_.dir().string(); }
  [[nodiscard]] int Port() const { return service_.port(); }

  // A Git repository <dir>/repos/<name> with `files` committed; its file:// URL.
  [[nodiscard]] std::string MakeRepo(const std::string& name, const Files& files);
  // Writes `files` into the repository and commits them.
  void Commit(const std::string& name, const Files& files);
  // `git rev-parse --short HEAD` of the repository.
  [[nodiscard]] std::string HeadCommit(const std::string& name) const;

  // POST /api/repos; the new record's id (0 on failure, with a test failure).
  [[nodiscard]] std::int64_t Register(const std::string& url, const std::string& kind);
  // POST /api/repos/{id}/redeploy answered 200.
  [[nodiscard]] bool Redeploy(std::int64_t id);
  [[nodiscard]] bool WaitStatus(std::int64_t id, const std::string& status,
                                std::chrono::milliseconds limit = std::chrono::seconds(180));
  // Until the newest deployment is `number` with `state`.
  [[nodiscard]] bool WaitDeployment(std::int64_t id, int number, const std::string& state,
                                    std::chrono::milliseconds limit = std::chrono::seconds(180));
  [[nodiscard]] std::string Status(std::int64_t id) const;
  [[nodiscard]] std::string LastError(std::int64_t id) const;
  [[nodiscard]] std::string ImageTag(std::int64_t id) const;
  // GET /api/repos/{id}/deployments/latest/log.
  [[nodiscard]] std::string DeploymentLog(std::int64_t id) const;
  // The messages of the latest log's stdout and stderr lines, in order.
  [[nodiscard]] std::vector<std::string> LogMessages(std::int64_t id) const;
  // GET /metrics.
  [[nodiscard]] std::string Metrics() const;
  // Everything kubectl was given.
  [[nodiscard]] std::string Manifests() const;

  // The registry's tags of the image's repository, sorted; empty when it has none.
  [[nodiscard]] std::vector<std::string> Tags(const std::string& image) const;
  // Runs `image` detached and fetches http://127.0.0.1:<port>/ inside its container until it
  // answers (within 30 s); the body, or what went wrong.
  [[nodiscard]] std::string Serve(const std::string& image, const std::string& port) const;

 private:
  testsupport::DockerEngine& engine_;
  reliability::Service service_;
};

}  // namespace korvane::engine_test
