/*
 * Checks the notification sender against real Unix datagram sockets. A listener binds a filesystem
 * or abstract name first, the environment variable or a direct argument then names it, and the
 * datagram is read back and compared. The other cases cover an unset or empty variable, names
 * refused before any socket is opened, and well-formed names where nobody listens.
 */
#include "internal/systemd/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "tests/support/testsupport.h"

namespace korvane::systemd {
namespace {

// A datagram socket standing in for the manager's, bound to `name` (a path, or "@name").
class Listener {
 public:
  // The name must be non-empty and fit in sun_path, because the copy below has no bounds check.
  // Bind trouble is reported with EXPECT, since ASSERT's return is not allowed in a constructor.
  explicit Listener(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    // Counts no trailing NUL: in an abstract name it would become part of the name, and the
    // sender's address would no longer match.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length), 0)
        << std::strerror(errno);
  }
  ~Listener() { ::close(fd_); }

  // The next datagram, or nothing within a few seconds.
  std::optional<std::string> Receive() const {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 5000) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }
  // True when a datagram is waiting.
  bool Pending() const {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_;
};

TEST(NotifyTest, SendsOneDatagramToPathAndAbstractSockets) {
  testsupport::TempDir dir;
  const std::string path = dir.str() + "/notify.sock";
  // Abstract names are shared across the network namespace, so the pid keeps parallel runs from
  // colliding.
  const std::string abstract = "@korvane-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {path, abstract}) {
    SCOPED_TRACE(name);
    Listener manager(name);
    testsupport::ScopedEnv env("NOTIFY_SOCKET", name);
    for (const std::string state : {"READY=1", "STOPPING=1", "STATUS=a\nb"}) {
      const model::Result<bool> sent = Notify(state);
      ASSERT_OK(sent);
      EXPECT_TRUE(*sent);
      EXPECT_EQ(manager.Receive(), state);
    }
    // Each state was already received once, so anything still queued would be an extra datagram.
    EXPECT_FALSE(manager.Pending());
  }
}

// Not run by a manager: nothing to do, and no error.
TEST(NotifyTest, UnsetOrEmptySendsNothing) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    testsupport::ScopedEnv env("NOTIFY_SOCKET", value);
    const model::Result<bool> sent = Notify("READY=1");
    ASSERT_OK(sent);
    EXPECT_FALSE(*sent);
  }
}

TEST(NotifyTest, BadNamesAndMissingSocketsFail) {
  testsupport::TempDir dir;
  struct Case {
    std::string name;
    std::string error;
  };
  // With a 108-byte sun_path, both long names are 109 bytes and exceed the limit even before a
  // path's NUL is counted.
  const Case cases[] = {
      {"relative.sock", "notify: NOTIFY_SOCKET is neither an absolute path nor @name"},
      {"/" + std::string(sizeof(sockaddr_un::sun_path), 'x'), "notify: NOTIFY_SOCKET is too long"},
      {"@" + std::string(sizeof(sockaddr_un::sun_path), 'x'), "notify: NOTIFY_SOCKET is too long"},
      {dir.str() + "/missing.sock", "notify: no such file or directory"},
      {"@korvane-notify-nobody-" + std::to_string(::getpid()), "notify: connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const model::Status s = NotifySocket(c.name, "READY=1");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.error);
  }
  // The result itself must be an error here; one holding false would test as true, as it does for
  // an unset variable.
  testsupport::ScopedEnv env("NOTIFY_SOCKET", dir.str() + "/missing.sock");
  EXPECT_FALSE(Notify("READY=1"));
}

// The longest names that fit are usable: 107 path bytes plus NUL, or "@" and 107 bytes.
TEST(NotifyTest, LongestNamesFit) {
  // "@" plus 107 bytes is 108, exactly the size of sun_path, so the length check still passes.
  const std::string abstract = "@" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'k');
  Listener manager(abstract);
  ASSERT_OK(NotifySocket(abstract, "READY=1"));
  EXPECT_EQ(manager.Receive(), "READY=1");
}

}  // namespace
}  // namespace korvane::systemd
