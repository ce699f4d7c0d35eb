#include "tests/reliability/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace korvane::reliability {

namespace fs = std::filesystem;

bool LongTests() {
  const char* v = std::getenv("KORVANE_LONG_TESTS");
  return v != nullptr && std::string_view(v) == "1";
}

std::uint64_t RaiseFileLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

namespace {

void setTimeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

int Connect(int port, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  setTimeouts(fd, timeout);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string ReadToClose(int fd, std::size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Client::Client(int port, std::chrono::milliseconds timeout) : port_(port), timeout_(timeout) {}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::fill() {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

bool Client::readReply(Reply& reply) {
  std::size_t head_end;
  while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  const std::string head = in_.substr(0, head_end);
  in_.erase(0, head_end + 4);
  if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return false;
  reply.status = std::atoi(head.c_str() + 9);
  reply.head = head;
  reply.headers = testsupport::HeaderFields(head);
  reply.close = lower(reply.headers["connection"]) == "close";
  if (lower(reply.headers["transfer-encoding"]) == "chunked") {
    for (;;) {
      std::size_t eol;
      while ((eol = in_.find("\r\n")) == std::string::npos) {
        if (!fill()) return false;
      }
      const std::size_t n = std::stoul(in_.substr(0, eol), nullptr, 16);
      while (in_.size() < eol + 2 + n + 2) {
        if (!fill()) return false;
      }
      reply.body += in_.substr(eol + 2, n);
      in_.erase(0, eol + 2 + n + 2);
      if (n == 0) return true;
    }
  }
  if (auto it = reply.headers.find("content-length"); it != reply.headers.end()) {
    const std::size_t n = std::stoul(it->second);
    while (in_.size() < n) {
      if (!fill()) return false;
    }
    reply.body = in_.substr(0, n);
    in_.erase(0, n);
    return true;
  }
  if (reply.status == 204 || reply.status == 304) return true;
  while (fill()) {
  }
  reply.body = std::move(in_);
  in_.clear();
  reply.close = true;
  return true;
}

std::optional<Reply> Client::Request(const std::string& method, const std::string& target,
                                     const std::string& body) {
  if (fd_ < 0) {
    fd_ = Connect(port_, timeout_);
    in_.clear();
    if (fd_ < 0) return std::nullopt;
  }
  const std::string req = method + " " + target +
                          " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
  Reply reply;
  if (!SendAll(fd_, req) || !readReply(reply)) {
    ::close(fd_);
    fd_ = -1;
    return std::nullopt;
  }
  if (reply.close) {
    ::close(fd_);
    fd_ = -1;
  }
  return reply;
}

std::optional<Reply> Request(int port, const std::string& method, const std::string& target,
                             const std::string& body) {
  Client client(port);
  return client.Request(method, target, body);
}

namespace {

// Runs `sql` on the file; the first row's first column as text, or the error text.
std::string queryOne(const fs::path& db, const std::string& sql) {
  sqlite3* raw = nullptr;
  if (sqlite3_open(db.c_str(), &raw) != SQLITE_OK) {
    std::string err = sqlite3_errmsg(raw);
    sqlite3_close(raw);
    return "open: " + err;
  }
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_stmt* stmt = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    out = std::string("prepare: ") + sqlite3_errmsg(raw);
  } else if (sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    out = text ? reinterpret_cast<const char*>(text) : "";
    // integrity_check gives one row per problem.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      text = sqlite3_column_text(stmt, 0);
      out += std::string("\n") + (text ? reinterpret_cast<const char*>(text) : "");
    }
  } else {
    out = std::string("step: ") + sqlite3_errmsg(raw);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  return out;
}

}  // namespace

void PlantRow(const fs::path& db, std::int64_t id, const std::string& url,
              const std::string& status) {
  testsupport::PlantRow(db, {.id = id, .repo_url = url, .status = status, .type = "nodejs"});
}

std::string IntegrityCheck(const fs::path& db) { return queryOne(db, "PRAGMA integrity_check"); }

std::int64_t CountRows(const fs::path& db) {
  const std::string n = queryOne(db, "SELECT count(*) FROM repos");
  return !n.empty() && std::isdigit(static_cast<unsigned char>(n[0])) ? std::stoll(n) : -1;
}

namespace {

// The fields of /proc/PID/stat after the command name.
std::vector<std::string> procStat(pid_t pid) {
  const std::string text = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> fields;
  const std::size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return fields;
  std::istringstream in(text.substr(close_paren + 2));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

}  // namespace

Service::Service() : process_(KORVANE_BINARY, dir_.path(), testsupport::FreePort()) {
  testsupport::PrepareServiceDir(dir());
  Tool("docker", "exit 0");
  Tool("kubectl", "cat > /dev/null\nexit 0");
}

Service::~Service() { Kill(); }

void Service::Tool(const std::string& name, std::string_view body) const {
  testsupport::WriteScript(bin() / name, body);
}

void Service::Start(const StartOptions& options) {
  std::map<std::string, std::string> env = options.env;
  // Sanitizer settings reach the service too. A small ASan quarantine keeps freed memory from
  // showing up as growth in the tests that watch the service's resident size.
  for (const char* key : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(key)) env.try_emplace(key, value);
  }
  env["ASAN_OPTIONS"] += ":quarantine_size_mb=8:thread_local_quarantine_size_kb=64";
  process_.Start(env, {.nofile = options.nofile, .append_log = true, .detached = true});
}

bool Service::StartHealthy(const StartOptions& options, std::chrono::milliseconds limit) {
  Start(options);
  return testsupport::WaitFor([&] { return Healthy(500ms); }, limit);
}

void Service::Kill() { process_.Kill(); }

int Service::Stop(std::chrono::milliseconds limit) { return process_.Stop(limit); }

bool Service::Healthy(std::chrono::milliseconds limit) const {
  Client client(port(), limit);
  std::optional<Reply> r = client.Request("GET", "/health");
  return r && r->status == 200 && r->body == "{\"status\":\"ok\"}\n";
}

namespace {
long statusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}
}  // namespace

long Service::RssKiB() const { return statusKiB(pid(), "VmRSS:"); }

long Service::PeakRssKiB() const { return statusKiB(pid(), "VmHWM:"); }

long Service::CpuTicks() const {
  const std::vector<std::string> f = procStat(pid());
  // After the name: state is field 3 of the file, utime 14 and stime 15.
  if (f.size() < 13) return -1;
  return std::stol(f[11]) + std::stol(f[12]);
}

long Service::OpenFiles() const {
  std::error_code ec;
  long n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid()) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

std::string Service::Log() const { return process_.Log(); }

std::string Service::Status(std::int64_t id) const { return process_.Status(id); }

}  // namespace korvane::reliability
