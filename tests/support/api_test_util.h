#pragma once

// Helpers for the tests of internal/api and its callers: a server on 127.0.0.1 port 0 over a fresh
// migrated database, and a raw-socket HTTP client. Temp dirs, migrations and waiting come from the
// test-support library.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "internal/api/http.h"
#include "internal/db/store.h"
#include "internal/events/bus.h"
#include "tests/support/testsupport.h"

namespace korvane::api::testutil {

using namespace std::chrono_literals;

using testsupport::WaitFor;

// A server with its own database file and bus, serving on a background thread.
class TestServer {
 public:
  explicit TestServer(ServerLimits limits = {}, config::DeployActions actions = {})
      : dir(testsupport::MakeTempDir()) {
    testsupport::ApplyMigrations(dir + "/korvane.db");
    database = db::Open(dir + "/korvane.db");
    bus = events::NewBus();
    server = NewHTTPServer(*database, *bus, limits);
    server->Configure(std::move(actions), {});
    thread = std::thread([this] { result = server->Start("127.0.0.1:0"); });
    if (!WaitFor([this] { return server->Port() != 0; })) ADD_FAILURE() << "server not up";
  }
  ~TestServer() { Stop(); }

  // Shuts the server down and checks that Start ended with the closed-server result.
  void Stop() {
    if (!thread.joinable()) return;
    EXPECT_TRUE(server->Shutdown());
    thread.join();
    EXPECT_FALSE(result);
    if (!result) {
      EXPECT_EQ(result.error().message, kServerClosed);
    }
  }

  [[nodiscard]] std::uint16_t port() const { return server->Port(); }
  [[nodiscard]] db::RepoStore& store() const { return database->Repos(); }

  std::string dir;
  std::unique_ptr<db::Database> database;
  std::unique_ptr<events::Bus> bus;
  std::unique_ptr<HTTPServer> server;
  std::thread thread;
  model::Status result;
};

// One TCP connection to 127.0.0.1 with blocking sends and deadline-bounded reads.
class RawConn {
 public:
  explicit RawConn(std::uint16_t port) : fd_(testsupport::ConnectLoopback(port)) {
    if (fd_ < 0) ADD_FAILURE() << "connect failed";
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // False when the peer stopped taking data.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads into `data` until `done(data)` holds, the peer closes, or `max` passes.
  bool ReadUntil(const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds max = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + max;
    while (!done(data)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || eof) return false;
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        eof = true;
      } else {
        data.append(buf, static_cast<std::size_t>(n));
      }
    }
    return true;
  }
  bool ReadUntilContains(std::string_view needle, std::chrono::milliseconds max = 10s) {
    return ReadUntil([&](const std::string& d) { return d.find(needle) != std::string::npos; },
                     max);
  }
  // True once the peer has closed the connection.
  bool WaitClosed(std::chrono::milliseconds max = 10s) {
    ReadUntil([this](const std::string&) { return eof; }, max);
    return eof;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string data;
  bool eof = false;

 private:
  int fd_ = -1;
};

struct Response {
  int status = 0;
  std::string head;                            // status line and headers, raw
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  [[nodiscard]] bool Has(const std::string& name) const { return headers.count(name) > 0; }
  [[nodiscard]] std::string Get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Parses one response with a Content-Length (or none: empty body) from the front of `raw`;
// `head_only` for replies to HEAD. Returns the bytes used, 0 while incomplete.
inline std::size_t ParseResponse(const std::string& raw, Response& out, bool head_only = false) {
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  out = Response{};
  out.head = raw.substr(0, end + 2);
  out.status = std::atoi(raw.substr(9, 3).c_str());
  out.headers = testsupport::HeaderFields(out.head);
  const std::size_t length =
      head_only ? 0 : static_cast<std::size_t>(std::atoll(out.Get("content-length").c_str()));
  if (raw.size() < end + 4 + length) return 0;
  out.body = raw.substr(end + 4, length);
  return end + 4 + length;
}

// Reads one whole response from `conn`, removing its bytes from conn.data.
inline Response ReadResponse(RawConn& conn, bool head_only = false) {
  Response res;
  std::size_t used = 0;
  conn.ReadUntil([&](const std::string& d) { return (used = ParseResponse(d, res, head_only)); });
  if (used == 0) ADD_FAILURE() << "no complete response in: " << conn.data.substr(0, 300);
  conn.data.erase(0, used);
  return res;
}

inline std::string Request(std::string_view method, std::string_view target,
                           std::string_view body = {}, std::string_view extra = {}) {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
  if (!body.empty() || method == "POST") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += extra;
  req += "\r\n";
  req += body;
  return req;
}

// One request on its own connection.
inline Response Do(std::uint16_t port, std::string_view method, std::string_view target,
                   std::string_view body = {}) {
  RawConn conn(port);
  conn.Send(Request(method, target, body));
  return ReadResponse(conn, method == "HEAD");
}

// The bodies of the chunks of a chunked body, as far as they are complete.
using testsupport::Dechunk;

}  // namespace korvane::api::testutil
