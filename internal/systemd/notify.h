#pragma once

#include <string_view>

#include "internal/model/error.h"

namespace korvane::systemd {

// Tells the service manager about the service's state ("READY=1", "STOPPING=1", ...) with
// one datagram to the Unix socket named by NOTIFY_SOCKET: an absolute path, or "@name" for
// a socket in the abstract namespace. Returns false, sending nothing, when NOTIFY_SOCKET is
// unset or empty (not run by a manager that listens). Errors: "notify: <reason>" for a
// socket name that is neither form or too long, or a failed send. Thread-safe.
[[nodiscard]] model::Result<bool> Notify(std::string_view state);

// The same with the socket name given.
[[nodiscard]] model::Status NotifySocket(std::string_view socket_name, std::string_view state);

}  // namespace korvane::systemd
