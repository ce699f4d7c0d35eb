// Tests of the built binary as an operator meets it: the command line, and the notifications
// a service manager receives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "tests/support/testsupport.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadFile;

// A TCP listener on a loopback port, held for the test: the port is in use.
class HeldPort {
 public:
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// --help, --version and bad arguments answer without opening the database or the port: the
// working directory has no migrations, DB_PATH names a file in a missing directory and
// HTTP_PORT a port in use, any of which would end a start with exit status 1.
TEST(CommandLineTest, AnswersWithoutOpeningAnything) {
  testsupport::TempDir dir;
  HeldPort held;
  struct Case {
    std::string args;
    int exit_code;
    std::string out_pattern;  // regex over the whole of stdout
    std::string err_pattern;  // regex over the whole of stderr
  };
  const std::string usage = R"(Usage: korvane \[--help \| -h \| --version\]\n[\s\S]*)";
  const auto refused = [](std::string_view arg) {
    return "korvane: unknown argument " + std::string(arg) +
           "\nRun korvane --help for the settings\\.\n";
  };
  const Case cases[] = {
      {"--help", 0, usage, ""},
      {"-h", 0, usage, ""},
      {"--version", 0, R"(korvane \d+\.\d+\.\d+ \(([0-9a-f]{12}(-dirty)?|unknown)\)\n)", ""},
      {"--bogus", 2, "", refused("--bogus")},
      {"--help --version", 2, "", refused("--version")},
      {"''", 2, "", refused("")},
  };
  std::string help;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    fs::create_directory(dir.path() / "run");
    const int status =
        testsupport::Shell("cd '" + dir.str() + "/run' && env -i DB_PATH=" + dir.str() +
                           "/missing/korvane.db HTTP_PORT=" + std::to_string(held.port()) + " " +
                           KORVANE_BINARY + " " + c.args + " >../out.txt 2>../err.txt");
    EXPECT_EQ(status, c.exit_code);
    const std::string out = ReadFile(dir.path() / "out.txt");
    const std::string err = ReadFile(dir.path() / "err.txt");
    EXPECT_TRUE(std::regex_match(out, std::regex(c.out_pattern))) << out.substr(0, 300);
    EXPECT_TRUE(std::regex_match(err, std::regex(c.err_pattern))) << err.substr(0, 300);
    EXPECT_TRUE(fs::is_empty(dir.path() / "run")) << "the working directory was written";
    EXPECT_FALSE(testsupport::Exists(dir.path() / "missing"));
    if (c.args == "--help") help = out;
  }
  // The usage lists the settings with their defaults.
  for (const char* line : {"  DB_PATH (default: ./korvane.db)\n", "  HTTP_PORT (default: 8080)\n",
                           "  DEPLOY_HISTORY (default: 20)\n", "  LOG_FORMAT (default: text)\n"}) {
    EXPECT_NE(help.find(line), std::string::npos) << line;
  }
}

// A datagram socket in the abstract namespace standing in for the service manager's.
class Manager {
 public:
  Manager()
      : name_("@korvane-ops-test-" + std::to_string(::getpid())),
        fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name_.data() + 1, name_.size() - 1);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length), 0);
  }
  ~Manager() { ::close(fd_); }
  [[nodiscard]] const std::string& name() const { return name_; }
  // The next datagram, or nothing within `limit`.
  std::optional<std::string> Receive(std::chrono::milliseconds limit = 10s) const {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, n));
  }

 private:
  std::string name_;
  int fd_;
};

// Under a service manager: READY=1 once the port takes connections, STOPPING=1 when the
// stop begins, nothing else; then the orderly exit.
TEST(ServiceManagerTest, ReadyWhenListeningStoppingAtTheStop) {
  testsupport::TempDir dir;
  fs::copy(testsupport::MigrationsDir(), dir.path() / "migrations");
  Manager manager;
  const int port = testsupport::FreePort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.path().c_str()) != 0) _exit(99);
    if (!std::freopen((dir.str() + "/stderr.log").c_str(), "w", stderr)) _exit(98);
    ::clearenv();
    ::setenv("HTTP_PORT", std::to_string(port).c_str(), 1);
    ::setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
    ::setenv("MAX_WORKERS", "0", 1);
    ::setenv("PATH", "/usr/bin:/bin", 1);
    ::execl(KORVANE_BINARY, KORVANE_BINARY, nullptr);
    _exit(127);
  }
  EXPECT_EQ(manager.Receive(), "READY=1") << ReadFile(dir.path() / "stderr.log");
  const int fd = testsupport::ConnectLoopback(port);
  EXPECT_GE(fd, 0) << "READY=1 came before the listener was open";
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(manager.Receive(200ms), std::nullopt);

  ::kill(pid, SIGTERM);
  EXPECT_EQ(manager.Receive(), "STOPPING=1");
  int status = 0;
  ASSERT_TRUE(testsupport::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(dir.path() / "stderr.log");
  EXPECT_EQ(manager.Receive(100ms), std::nullopt);
  EXPECT_EQ(ReadFile(dir.path() / "stderr.log").find("notify:"), std::string::npos);
}

}  // namespace
}  // namespace korvane
