// The built service, run as a child process: a registration's build followed live on its
// repository log stream, by one client from start to end and by one that reconnects midway.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadFile;

constexpr int kBuildLines = 300;

// One GET on its own connection that stays open: the frames of its event-stream body.
class StreamReader {
 public:
  StreamReader(int port, const std::string& target, const std::string& extra = {})
      : fd_(testsupport::ConnectLoopback(port)) {
    EXPECT_GE(fd_, 0);
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
    EXPECT_EQ(::send(fd_, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }
  ~StreamReader() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until a complete frame contains `needle` (then true), the peer closes, or `limit`.
  bool ReadUntilFrame(const std::string& needle, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const std::string& f : Frames()) {
        if (f.find(needle) != std::string::npos) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || eof_) return false;
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        eof_ = true;
      } else {
        raw_.append(buf, static_cast<std::size_t>(n));
      }
    }
  }

  // The status code of the reply, 0 before its head is in.
  [[nodiscard]] int Status() const {
    return raw_.size() >= 12 && raw_.find("\r\n\r\n") != std::string::npos
               ? std::stoi(raw_.substr(9, 3))
               : 0;
  }

  // The complete frames of the (chunked) body so far, without their closing blank line.
  [[nodiscard]] std::vector<std::string> Frames() const {
    std::vector<std::string> frames;
    const std::size_t head = raw_.find("\r\n\r\n");
    if (head == std::string::npos) return frames;
    std::string body;
    for (std::string_view rest = std::string_view(raw_).substr(head + 4);;) {
      const std::size_t eol = rest.find("\r\n");
      if (eol == std::string_view::npos) break;
      const std::size_t size = std::stoul(std::string(rest.substr(0, eol)), nullptr, 16);
      if (size == 0 || rest.size() < eol + 2 + size + 2) break;
      body.append(rest.substr(eol + 2, size));
      rest.remove_prefix(eol + 2 + size + 2);
    }
    for (std::size_t at = 0;;) {
      const std::size_t end = body.find("\n\n", at);
      if (end == std::string::npos) return frames;
      frames.push_back(body.substr(at, end - at));
      at = end + 2;
    }
  }

 private:
  int fd_ = -1;
  std::string raw_;
  bool eof_ = false;
};

// The frames that carry an id, from the first "deploy_started" through "deploy_success".
std::vector<std::string> job(const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  bool in = false;
  for (const std::string& f : frames) {
    if (!f.starts_with("id: ")) continue;
    in = in || f.find("\nevent: deploy_started\n") != std::string::npos;
    if (!in) continue;
    out.push_back(f);
    if (f.find("\nevent: deploy_success\n") != std::string::npos) break;
  }
  return out;
}

std::uint64_t idOf(const std::string& frame) { return std::stoull(frame.substr(4)); }

class LogStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = testsupport::PrepareServiceDir(dir_.path());
    // docker build prints its lines with a pause half-way, so that a client can leave and
    // come back while the build runs; docker push and kubectl print a line each.
    std::string docker = "#!/bin/sh\nif [ \"$1\" = build ]; then\n  i=1\n  while [ $i -le " +
                         std::to_string(kBuildLines) +
                         " ]; do\n    echo \"build step $i\"\n"
                         "    if [ $i -eq 150 ]; then sleep 1; fi\n    i=$((i+1))\n  done\n"
                         "else\n  echo \"pushed\"\nfi\nexit 0\n";
    testsupport::WriteScript(bin_ / "docker", docker);
    testsupport::WriteStandIn(bin_, {.name = "kubectl",
                                     .record = dir_.path(),
                                     .read_stdin = true,
                                     .say = "deployment.apps/shop configured"});
    url_ = testsupport::MakeBareRepo(dir_.path() / "shop.git");
    service_.defaults.erase("RECONCILE_TICK");
    // A planted deleted row makes the next ID unique to this test process, so that its clone
    // directory under /tmp is its own.
    planted_ = testsupport::UniqueRepoID();
    (void)testsupport::UniqueRepoID();
    testsupport::PlantRow(dir_.path() / "korvane.db", {.id = planted_, .repo_url = "x"});
  }

  void TearDown() override {
    service_.Kill();
    testsupport::RemoveCloneDir(planted_ + 1);
  }

  void start(const std::map<std::string, std::string>& env) { service_.Start(env); }

  // POST /api/repos; the new record's id.
  std::int64_t registerRepo() {
    const std::string body = R"({"repo_url":")" + url_ + R"(","user_id":"u","type":"python"})";
    const std::optional<testsupport::HttpReply> r =
        testsupport::Request(port_, "POST", "/api/repos", body);
    EXPECT_EQ(r ? r->status : 0, 201) << (r ? r->raw : "no reply");
    return r ? std::stoll(testsupport::Field(r->body, "id")) : -1;
  }

  testsupport::TempDir dir_;
  fs::path bin_;
  std::string url_;
  int port_ = testsupport::FreePort();
  std::int64_t planted_ = 0;
  testsupport::ServiceProcess service_{KORVANE_BINARY, dir_.path(), port_};
};

TEST_F(LogStreamTest, BuildFollowedLiveAndResumedWithoutGapOrDuplicate) {
  // The first tick comes a few seconds after start: both clients are there before it.
  start({{"RECONCILE_TICK", "3"}, {"MAX_WORKERS", "1"}});
  ASSERT_TRUE(testsupport::WaitFor([&] {
    const int fd = testsupport::ConnectLoopback(port_);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  })) << ReadFile(dir_.path() / "stderr.log");
  const std::int64_t id = registerRepo();
  ASSERT_EQ(id, planted_ + 1);
  const std::string path = "/api/repos/" + std::to_string(id) + "/logs/stream";
  StreamReader whole(port_, path);
  auto second = std::make_unique<StreamReader>(port_, path);
  ASSERT_TRUE(whole.ReadUntilFrame("retry: 2000"));
  ASSERT_EQ(whole.Status(), 200);
  ASSERT_TRUE(second->ReadUntilFrame("retry: 2000"));

  // The second client leaves during the build, then comes back with the last id it saw.
  ASSERT_TRUE(second->ReadUntilFrame("\"build step 100\"")) << ReadFile(dir_.path() / "stderr.log");
  std::vector<std::string> before;
  for (const std::string& f : second->Frames()) {
    if (f.starts_with("id: ")) before.push_back(f);
  }
  second.reset();
  ASSERT_FALSE(before.empty());
  StreamReader again(port_, path, "Last-Event-ID: " + std::to_string(idOf(before.back())) + "\r\n");

  ASSERT_TRUE(whole.ReadUntilFrame("event: deploy_success"))
      << ReadFile(dir_.path() / "stderr.log");
  ASSERT_TRUE(again.ReadUntilFrame("event: deploy_success"));
  const std::vector<std::string> seen = job(whole.Frames());

  // Every build line, in order, between the start and the success of the job.
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen.front().find("\nevent: deploy_started\n"), std::string::npos);
  int next = 1;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (i > 0) {
      EXPECT_GT(idOf(seen[i]), idOf(seen[i - 1]));
    }
    EXPECT_NE(seen[i].find("\"repo_id\":" + std::to_string(id) + ","), std::string::npos);
    if (seen[i].find("\"message\":\"build step " + std::to_string(next) + "\"") !=
        std::string::npos) {
      EXPECT_NE(seen[i].find("\nevent: log\n"), std::string::npos);
      ++next;
    }
  }
  EXPECT_EQ(next, kBuildLines + 1);
  bool kubectl_line = false;
  for (const std::string& f : seen) {
    kubectl_line = kubectl_line || f.find("deployment.apps/shop configured") != std::string::npos;
  }
  EXPECT_TRUE(kubectl_line);

  // The second client's frames, before and after its return, are exactly the same.
  std::vector<std::string> resumed = before;
  for (const std::string& f : again.Frames()) {
    if (f.starts_with("id: ")) resumed.push_back(f);
  }
  EXPECT_EQ(job(resumed), seen);
  EXPECT_EQ(again.Frames().front(), "retry: 2000");
  EXPECT_EQ(again.Frames()[1].rfind("id: ", 0), 0u);  // no reset: nothing was lost

  const int exit_status = service_.Stop();
  ASSERT_NE(exit_status, -1);
  EXPECT_EQ(exit_status, 0);
}

}  // namespace
}  // namespace korvane
