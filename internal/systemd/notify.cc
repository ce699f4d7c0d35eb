#include "internal/systemd/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "internal/base/errno_text.h"

namespace korvane::systemd {
namespace {

model::Status fail(std::string_view reason) {
  return model::Fail("notify: " + std::string(reason));
}

// Closes the descriptor on every path.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

model::Status NotifySocket(std::string_view socket_name, std::string_view state) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const bool abstract = socket_name.starts_with('@');
  if (!abstract && !socket_name.starts_with('/')) {
    return fail("NOTIFY_SOCKET is neither an absolute path nor @name");
  }
  // A path needs room for its NUL; an abstract name's leading NUL takes the place of "@".
  if (socket_name.size() + (abstract ? 0 : 1) > sizeof addr.sun_path) {
    return fail("NOTIFY_SOCKET is too long");
  }
  std::memcpy(addr.sun_path, socket_name.data(), socket_name.size());
  if (abstract) addr.sun_path[0] = '\0';
  // An abstract name is exactly its bytes: the address length must not cover a trailing NUL.
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size() + !abstract);

  const Fd sock{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return fail(base::ErrnoText(errno));
  ssize_t sent = 0;
  do {
    sent = ::sendto(sock.fd, state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&addr), length);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return fail(base::ErrnoText(errno));
  if (static_cast<std::size_t>(sent) != state.size()) return fail("short send");
  return {};
}

model::Result<bool> Notify(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return false;
  if (model::Status s = NotifySocket(name, state); !s) return std::unexpected(s.error());
  return true;
}

}  // namespace korvane::systemd
