#pragma once

// A local HTTP (or HTTPS) receiver for outgoing requests: it records every request it reads
// and answers as the test tells it (a status, extra headers, a delay before answering, a body).
// One thread, one connection at a time per thread of its pool; on 127.0.0.1 at a free port.

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::testsupport {

struct Received {
  std::string method{};
  std::string target{};
  std::map<std::string, std::string> headers{};  // names in lower case
  std::string body{};
  std::chrono::steady_clock::time_point at{};
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::chrono::milliseconds delay{0};  // before answering
};

class Receiver {
 public:
  // `tls`: serve HTTPS with it. `threads`: connections served at once.
  explicit Receiver(boost::asio::ssl::context* tls = nullptr, int threads = 4);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  // "http://127.0.0.1:<port><path>" (https with TLS).
  [[nodiscard]] std::string URL(const std::string& path = "/hook") const;
  // How the next requests are answered; by default 200.
  void Answer(std::function<Response(const Received&)> answer);
  [[nodiscard]] std::vector<Received> Requests() const;
  // Waits until at least `n` requests were read; false on timeout.
  [[nodiscard]] bool WaitFor(std::size_t n,
                             std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  void serve();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable got_;
  std::vector<Received> requests_;                   // guarded by mu_
  std::function<Response(const Received&)> answer_;  // guarded by mu_
  std::vector<std::thread> threads_;
};

// Makes a CA and a certificate for 127.0.0.1 and localhost it signs, with the openssl command,
// in `dir`: ca.pem, cert.pem, key.pem. False (with the reason on standard error) on failure.
[[nodiscard]] bool MakeTestCertificates(const std::string& dir);

}  // namespace korvane::testsupport
