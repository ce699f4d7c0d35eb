#pragma once

// One delivery attempt over HTTP or HTTPS: a POST that follows no redirect, gives up after a
// time limit, reads at most kMaxAnswer bytes of the answer and, where private hosts are
// refused, connects only when every address the host resolves to is globally reachable, so a
// name that now points inside is caught at delivery as well as at registration.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/notify/message.h"

namespace korvane::notify {

// Answer bytes read at most; the answer shown keeps the first kShownAnswer of them.
inline constexpr std::size_t kMaxAnswer = 64 * 1024;
inline constexpr std::size_t kShownAnswer = 1024;

struct Post {
  Target target{};
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};  // beside Host, Content-Type
};

struct Answer {
  std::optional<int> status{};  // none: no answer (refused, unreachable, timed out)
  std::string text{};           // the first kShownAnswer bytes of the body, or why none came
};

struct ClientOptions {
  std::chrono::milliseconds timeout{10'000};  // the whole attempt
  bool allow_private_hosts = true;
  boost::asio::ssl::context* tls = nullptr;  // for https targets; verifies peers
};

// Sends `post` on the calling coroutine's executor. Never fails: what went wrong is the
// answer's text.
[[nodiscard]] boost::asio::awaitable<Answer> Send(Post post, ClientOptions options);

// A client TLS context that verifies peers against the system's roots (OpenSSL's default
// paths, which SSL_CERT_FILE and SSL_CERT_DIR override).
[[nodiscard]] model::Result<std::unique_ptr<boost::asio::ssl::context>> NewTLSContext();

}  // namespace korvane::notify
