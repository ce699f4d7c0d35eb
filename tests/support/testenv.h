#pragma once

// Small helpers for tests that need files, stand-in tools and a migrated database.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvane::testenv {

// A fresh directory under the system temp dir, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& path, std::string_view content);
[[nodiscard]] std::string ReadFile(const std::filesystem::path& path);
// Writes a /bin/sh script with mode 0755.
void WriteScript(const std::filesystem::path& path, std::string_view body);
// Runs a shell command line; returns its exit status.
int Shell(const std::string& command);
// The repository's migrations directory.
[[nodiscard]] std::filesystem::path SourceDir();
// Creates a bare repository with one commit at `path`; returns its file:// URL.
[[nodiscard]] std::string MakeBareRepo(const std::filesystem::path& path);
// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string key, const std::string& value);
  ~ScopedEnv();

 private:
  std::string key_;
  std::string old_;
  bool had_ = false;
};
// A loopback TCP port that was free a moment ago.
[[nodiscard]] int FreePort();
// A TCP server on a loopback port that accepts every connection and never answers nor
// closes one, until it is destroyed: a stalled remote.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  [[nodiscard]] int Port() const { return port_; }
  // "http://127.0.0.1:<port>/<path>".
  [[nodiscard]] std::string URL(std::string_view path) const;
  // Connections accepted so far.
  [[nodiscard]] std::size_t Accepted() const;

 private:
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<int> accepted_;  // guarded by mu_
  std::jthread accepter_;
};

// A repository ID unlikely to be used by another test process at the same time, so that
// clone directories under /tmp do not collide.
[[nodiscard]] std::int64_t UniqueRepoID();

}  // namespace korvane::testenv
