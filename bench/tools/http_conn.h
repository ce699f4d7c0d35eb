// A blocking HTTP/1.1 keep-alive client connection on loopback, just enough for the bench
// tools: one request at a time, replies with Content-Length only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bench {

// GetRequest and PostRequest build complete request texts, which RoundTrip sends over a socket it
// opens on demand and keeps between calls. Received bytes collect in one buffer, from which a
// reply is cut once its head and announced body are in. Nothing here locks, so a connection must
// not be shared by threads without outside locking. NowNs reads the steady clock: its values serve
// for differences, not dates.
inline std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class HttpConn {
 public:
  explicit HttpConn(int port) : port_(port) {}
  ~HttpConn() { Close(); }
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  bool Connect() {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Close();
      return false;
    }
    return true;
  }
  // Buffered bytes go too, or the rest of an old reply would be parsed as the start of the next
  // connection's first one.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    in_.clear();
  }

  // Sends `request` (a whole request text) and reads one reply. Returns the status, or 0
  // when the connection failed (it is then closed; the next call reconnects once).
  int RoundTrip(const std::string& request, std::string* body = nullptr) {
    // A kept connection that the server has dropped shows up only in the send or read below; the
    // request is then not repeated.
    if (fd_ < 0 && !Connect()) return 0;
    if (!sendAll(request)) return Close(), 0;
    std::size_t head_end;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore()) return Close(), 0;
    }
    // The code starts after the nine characters "HTTP/1.1 ": for "HTTP/1.1 201 Created" atoi reads
    // 201 and stops at the space.
    const int status = in_.size() > 12 ? std::atoi(in_.c_str() + 9) : 0;
    std::size_t length = 0;
    bool close_after = false;
    // p is the line end before each header, so the name starts at p + 2; the line end at head_end
    // stops the loop.
    for (std::size_t p = in_.find("\r\n"); p < head_end; p = in_.find("\r\n", p + 2)) {
      if (strncasecmp(in_.c_str() + p + 2, "content-length:", 15) == 0) {
        length = std::strtoul(in_.c_str() + p + 17, nullptr, 10);
      } else if (strncasecmp(in_.c_str() + p + 2, "connection: close", 17) == 0) {
        close_after = true;
      }
    }
    const std::size_t total = head_end + 4 + length;
    while (in_.size() < total) {
      if (!readMore()) return Close(), 0;
    }
    if (body) body->assign(in_, head_end + 4, length);
    in_.erase(0, total);
    if (close_after) Close();
    return status;
  }

 private:
  bool sendAll(const std::string& s) {
    for (std::size_t off = 0; off < s.size();) {
      // A send may take only part of the text, and MSG_NOSIGNAL makes a closed peer an error
      // instead of a SIGPIPE.
      const ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool readMore() {
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int port_;
  int fd_ = -1;
  std::string in_;
};

inline std::string GetRequest(const std::string& path, int port) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

inline std::string PostRequest(const std::string& path, const std::string& body, int port) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

}  // namespace bench
