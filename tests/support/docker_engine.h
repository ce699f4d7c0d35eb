#pragma once

// A real Docker engine and an authenticated registry for tests, apart from anything else on
// the machine: dockerd (Debian's docker.io) with its own data root, exec root, pid file and
// socket in a scratch directory, without the default bridge or any iptables rule; Debian's
// docker-registry on a free loopback port with an htpasswd file and its storage in the same
// directory; a client configuration logged in to it. The base images the Dockerfile templates
// name are made from this machine's programs (base_images.sh) and imported, never pulled.
// A watcher in a session of its own stops everything and removes the directory when the test
// process ends in any way.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/error.h"

namespace korvane::testsupport {

// A finished tool: its exit status (128 + signal when killed, -1 when it ran out of time) and
// what it wrote to standard output and error together.
struct ToolRun {
  int status = -1;
  std::string output{};
};

class DockerEngine {
 public:
  static constexpr std::string_view kUser = "korvane";
  static constexpr std::string_view kPassword = "registry-secret";
  // The names the base images are imported under.
  static constexpr std::string_view kBaseImages[] = {"alpine:latest", "nginx:alpine",
                                                     "node:18-alpine", "python:3.11-slim"};

  // Starts the engine, imports the base images (their root filesystems kept between test
  // processes), starts the registry and logs in. The error names the step and what it printed.
  [[nodiscard]] static model::Result<std::unique_ptr<DockerEngine>> Start();
  ~DockerEngine();  // stops the registry and the engine and removes the directory
  DockerEngine(const DockerEngine&) = delete;
  DockerEngine& operator=(const DockerEngine&) = delete;

  // "unix://<dir>/d.sock", for DOCKER_HOST.
  [[nodiscard]] std::string Host() const;
  // A DOCKER_CONFIG directory logged in to the registry.
  [[nodiscard]] std::string ConfigDir() const { return dir_ + "/config"; }
  // A directory whose `docker` is the engine's own client, to put first on PATH.
  [[nodiscard]] std::string BinDir() const { return dir_ + "/bin"; }
  // "127.0.0.1:<port>".
  [[nodiscard]] std::string Registry() const;
  [[nodiscard]] int RegistryPort() const { return registry_port_; }
  [[nodiscard]] const std::string& Dir() const { return dir_; }
  // DOCKER_HOST, DOCKER_CONFIG and PATH (BinDir first, then `path`) for a service's children.
  [[nodiscard]] std::map<std::string, std::string> Environment(std::string_view path) const;

  // docker ARGS against this engine with the logged-in configuration (or `config_dir`),
  // within `limit`.
  [[nodiscard]] ToolRun Docker(const std::vector<std::string>& args,
                               std::chrono::seconds limit = std::chrono::seconds(120),
                               const std::string& config_dir = "") const;
  // GET http://<registry><path> with the test's credentials: the status and body, status 0
  // when nothing answered.
  [[nodiscard]] std::pair<int, std::string> RegistryGet(std::string_view path) const;

  // Stops the engine (SIGTERM, waiting for it and its containerd) / starts it again on the
  // same directories, waiting until it answers.
  [[nodiscard]] model::Status StopEngine();
  [[nodiscard]] model::Status StartEngine();
  [[nodiscard]] pid_t EnginePid() const { return engine_pid_; }
  // Stops the registry / starts it again on the same port and storage.
  [[nodiscard]] model::Status StopRegistry();
  [[nodiscard]] model::Status StartRegistry();
  // The engine's own log (dockerd's standard output and error).
  [[nodiscard]] std::string EngineLog() const;

 private:
  DockerEngine() = default;
  [[nodiscard]] model::Status importBaseImages();
  [[nodiscard]] model::Status startRegistryOn(int port);

  std::string dir_{};
  int registry_port_ = 0;
  pid_t engine_pid_ = -1;
  pid_t registry_pid_ = -1;
  int watcher_fd_ = -1;  // write end of the pipe the clean-up watcher waits on
  pid_t watcher_pid_ = -1;
};

// The engine shared by one test process: started on first use, stopped at exit. nullptr, with
// a GoogleTest failure saying why, when it cannot start (a missing package included: the test
// command installs them).
[[nodiscard]] DockerEngine* SharedDockerEngine();

}  // namespace korvane::testsupport
