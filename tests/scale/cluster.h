#pragma once

// Several instances of the built service on one PostgreSQL database, each a child process in
// its own working directory with stand-in git/docker/kubectl, plus a reader of the event
// streams that keeps every frame, and the record the stand-ins write about the builds.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testsupport.h"

namespace korvane::scale {

using namespace std::chrono_literals;

struct ClusterOptions {
  int instances = 3;
  int max_workers = 4;
  int lease_seconds = 3;
  // How long the stand-in `docker build` sleeps ("0.2" is 200 ms; passed to sleep(1)).
  std::string build_seconds = "0.2";
  // Shell text the build runs after its "building" line instead of sleeping build_seconds
  // (empty: the sleep); $key is "repo-<id>".
  std::string build_body{};
  std::map<std::string, std::string> env{};  // added to every instance's environment
  // Added to instance i's environment (over `env`): its role, caps, ...
  std::map<int, std::map<std::string, std::string>> instance_env{};
};

// One call of a stand-in git, docker or kubectl, as it recorded itself when it started.
struct Command {
  std::string instance;
  std::string tool;  // "git", "docker", "kubectl"
  double at = 0;     // seconds since the epoch, from date(1)
  std::string args;  // its arguments, joined by blanks
};

// One line of the stand-in docker's build record.
struct BuildMark {
  std::string instance;
  std::int64_t repo = 0;
  bool start = false;  // "start" or "end"
  double at = 0;       // seconds since the epoch, from date(1)
};

class Cluster {
 public:
  // Working directories under `root`; the instances are made but not started.
  Cluster(std::filesystem::path root, std::string conninfo, ClusterOptions options);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  [[nodiscard]] int size() const { return static_cast<int>(instances_.size()); }
  [[nodiscard]] testsupport::ServiceProcess& at(int i) { return *instances_.at(i); }
  [[nodiscard]] int Port(int i) const { return instances_.at(i)->Port(); }
  [[nodiscard]] std::string Name(int i) const { return "inst" + std::to_string(i); }

  // Starts every instance at once (they migrate the one database together), then waits until
  // each answers /health; false with a message naming the instance and its log otherwise.
  [[nodiscard]] testing::AssertionResult StartAll(std::chrono::milliseconds limit = 30s);
  // Starts instance `i` again after a kill (same directory, port and name).
  [[nodiscard]] testing::AssertionResult Restart(int i, std::chrono::milliseconds limit = 30s);
  // SIGKILL to instance `i`, then SIGKILL to the stand-in builds it left running and removal of
  // their lock directories (a killed engine's builds are gone too). Returns the repositories
  // whose builds were cut off.
  std::vector<std::int64_t> Kill(int i);

  // Every line of the stand-in docker's build record so far.
  [[nodiscard]] std::vector<BuildMark> Builds() const;
  // Every call of the stand-ins so far, in the order they started.
  [[nodiscard]] std::vector<Command> Commands() const;
  // Lines of builds that found another build of the same repository running.
  [[nodiscard]] std::string Overlaps() const;
  // All the instances' logs, each headed by its name.
  [[nodiscard]] std::string Logs() const;

 private:
  // Until instance `i` answers /health; fails at once when it ends instead.
  testing::AssertionResult waitUp(int i, std::chrono::milliseconds limit);

  std::filesystem::path root_;
  std::filesystem::path records_;
  std::filesystem::path locks_;
  std::string conninfo_;
  ClusterOptions options_;
  std::vector<std::unique_ptr<testsupport::ServiceProcess>> instances_;
  std::vector<std::map<std::string, std::string>> env_;
};

// One frame of an event stream.
struct Frame {
  std::uint64_t id = 0;  // 0 without an "id:" line
  std::string type{};
  std::string data{};
  [[nodiscard]] std::int64_t Repo() const;  // "repo_id", else the record's "id"; -1 if none
};

// A GET on its own connection whose event-stream body is read by a thread of its own into a
// list of frames until the peer closes or the object is destroyed.
class EventStream {
 public:
  EventStream(int port, std::string target);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  [[nodiscard]] bool Connected() const { return fd_ >= 0; }
  // Until the reply's head is in (status 200) and the first bytes of its body have arrived.
  [[nodiscard]] bool WaitOpen(std::chrono::milliseconds limit = 10s) const;
  [[nodiscard]] std::vector<Frame> Frames() const;
  [[nodiscard]] int Status() const;
  [[nodiscard]] bool Ended() const;

 private:
  void run(std::stop_token stop);

  int fd_ = -1;
  mutable std::mutex mu_;
  std::string raw_;              // guarded by mu_: every byte received
  std::vector<Frame> frames_;    // guarded by mu_
  std::size_t parsed_body_ = 0;  // guarded by mu_: offset in raw_ of the unparsed chunk data
  std::string body_;             // guarded by mu_: dechunked, not yet split into frames
  int status_ = 0;               // guarded by mu_
  bool ended_ = false;           // guarded by mu_
  bool body_seen_ = false;       // guarded by mu_
  std::jthread reader_;
};

// A registration body for test repository `n` of `tag`.
[[nodiscard]] std::string RegistrationBody(const std::string& tag, int n);

// The frames of `stream` per repository, in stream order: repo -> types.
[[nodiscard]] std::map<std::int64_t, std::vector<std::string>> TypesByRepo(
    const std::vector<Frame>& frames);

// The values of `key` in a JSON text, in order (strings unquoted, numbers as written).
[[nodiscard]] std::vector<std::string> Values(const std::string& json, const std::string& key);

// How many records GET /api/repos lists as deployed; -1 without a 200 reply.
[[nodiscard]] int CountDeployed(int port);

// Registrations acknowledged with 201: id -> the reply body.
using Acked = std::map<std::int64_t, std::string>;

}  // namespace korvane::scale
