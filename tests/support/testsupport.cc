#include "tests/support/testsupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace korvane::testsupport {

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

namespace {
// A new directory under the test temp dir, unique across parallel test processes.
std::string uniqueDir() {
  std::string pattern = ::testing::TempDir() + "korvane-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}
}  // namespace

TempDir::TempDir() : path_(uniqueDir()) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string MakeTempDir() { return uniqueDir(); }

void WriteFile(const std::filesystem::path& path, std::string_view content, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  ::chmod(path.c_str(), mode);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void WriteScript(const std::filesystem::path& path, std::string_view body) {
  WriteFile(path, "#!/bin/sh\n" + std::string(body) + "\n", 0755);
}

void WriteStandIn(const std::filesystem::path& bin, const StandIn& tool) {
  // 'DIR/'name.ext or 'DIR/'$1.ext: the directory quoted, the key left to the shell.
  const std::string dir = "'" + tool.record.string() + "/'";
  const std::string key = tool.per_subcommand ? "$1" : tool.name;
  std::string body = tool.args_once ? "echo \"$@\" > " + dir + tool.name + ".args\n"
                                    : "echo \"$@\" >> " + dir + tool.name + ".calls\n";
  if (tool.read_stdin) body += "/bin/cat > " + dir + tool.name + ".stdin\n";
  if (!tool.say.empty()) body += "echo \"" + tool.say + "\"\n";
  if (!tool.say_err.empty()) body += "echo \"" + tool.say_err + "\" >&2\n";
  body += "if [ -f " + dir + key + ".sleep ]; then /bin/sleep " +
          std::to_string(tool.sleep_seconds) + "; fi\n";
  body += "exit $(/bin/cat " + dir + key + ".exit 2>/dev/null || echo 0)";
  WriteScript(bin / tool.name, body);
}

int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path SourceDir() {
  const char* dir = std::getenv("KORVANE_SOURCE_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::current_path();
}

std::filesystem::path MigrationsDir() { return SourceDir() / "migrations"; }

void ApplyMigrations(const std::filesystem::path& db) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(MigrationsDir())) {
    if (entry.path().extension() == ".sql") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) throw std::runtime_error("no migrations under " + MigrationsDir().string());
  sqlite3* raw = nullptr;
  if (sqlite3_open(db.c_str(), &raw) != SQLITE_OK) {
    const std::string why = raw ? sqlite3_errmsg(raw) : "out of memory";
    sqlite3_close(raw);
    throw std::runtime_error("cannot open " + db.string() + ": " + why);
  }
  for (const auto& file : files) {
    const std::string sql = ReadFile(file);
    if (sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      const std::string why = sqlite3_errmsg(raw);
      sqlite3_close(raw);
      throw std::runtime_error("migration " + file.filename().string() + ": " + why);
    }
  }
  sqlite3_close(raw);
}

MigratedDatabase::MigratedDatabase() { ApplyMigrations(path()); }

std::string MakeBareRepo(const std::filesystem::path& path) {
  const std::string work = path.string() + ".work";
  const std::string cmd = "set -e; git init -q '" + work + "' && cd '" + work +
                          "' && echo '{}' > package.json && git add package.json && "
                          "git -c user.name=t -c user.email=t@example.invalid commit -q -m init && "
                          "git clone -q --bare '" +
                          work + "' '" + path.string() + "'";
  if (Shell(cmd) != 0) throw std::runtime_error("cannot make bare repository");
  return "file://" + path.string();
}

ScopedEnv::ScopedEnv(std::string key, std::optional<std::string> value) : key_(std::move(key)) {
  if (const char* old = std::getenv(key_.c_str())) old_ = old;
  if (value) {
    ::setenv(key_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(key_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(key_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(key_.c_str());
  }
}

ScopedTZ::ScopedTZ(const std::string& tz) {
  if (const char* old = std::getenv("TZ")) old_ = old;
  ::setenv("TZ", tz.c_str(), 1);
  ::tzset();
}

ScopedTZ::~ScopedTZ() {
  if (old_) {
    ::setenv("TZ", old_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

ScopedChdir::ScopedChdir(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedChdir::~ScopedChdir() {
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
}

namespace {
std::string prefixed(const std::string& dir) {
  const char* old = std::getenv("PATH");
  return old != nullptr && *old != '\0' ? dir + ":" + old : dir;
}
}  // namespace

PathPrefix::PathPrefix(const std::string& dir) : env_("PATH", prefixed(dir)) {}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

SilentServer::SilentServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 64) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accepter_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      accepted_.push_back(c);
    }
  });
}

SilentServer::~SilentServer() {
  accepter_.request_stop();
  accepter_.join();
  for (int c : accepted_) ::close(c);
  ::close(fd_);
}

std::string SilentServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
}

std::size_t SilentServer::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_.size();
}

std::int64_t UniqueRepoID() {
  static std::atomic<std::int64_t> next{0};
  return static_cast<std::int64_t>(::getpid()) * 1000 + 100000000 + next++;
}

std::map<std::string, std::string> HeaderFields(std::string_view head) {
  std::map<std::string, std::string> fields;
  std::istringstream lines{std::string(head)};
  std::string line;
  std::getline(lines, line);  // the status line
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    fields[name] = value;
  }
  return fields;
}

std::string Field(const std::string& json, const std::string& key) {
  const std::regex re("\"" + key + "\":(\"((\\\\.|[^\"\\\\])*)\"|[-0-9]+|null)");
  std::smatch m;
  if (!std::regex_search(json, m, re)) return "<missing>";
  return m[2].matched ? m[2].str() : m[1].str();
}

std::vector<LogLine> DrainLogs(events::Subscription& sink) {
  std::vector<LogLine> out;
  while (std::optional<events::EventPtr> event = sink.TryPop()) {
    const events::Event& ev = **event;
    EXPECT_EQ(ev.type, "log");
    EXPECT_EQ(ev.data.size(), 2u);
    LogLine line;
    for (const auto& [key, value] : ev.data) {
      const std::string* text = std::get_if<std::string>(&value);
      if (text == nullptr) {
        ADD_FAILURE() << "non-text value under " << key;
        continue;
      }
      if (key == "message") {
        line.message = *text;
      } else {
        line.tag_key = key;
        line.tag = *text;
      }
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> Messages(const std::vector<LogLine>& lines, std::string_view tag) {
  std::vector<std::string> out;
  for (const LogLine& line : lines) {
    if (line.tag == tag) out.push_back(line.message);
  }
  return out;
}

}  // namespace korvane::testsupport
