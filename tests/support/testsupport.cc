#include "tests/support/testsupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace korvane::testsupport {

// `done` runs on the calling thread and is not interrupted, so a slow predicate can push the wait
// past `limit`.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline catches a condition that became true during the final sleep,
  // and makes a zero limit still test once.
  return done();
}

namespace {
// A new directory under the test temp dir, unique across parallel test processes.
std::string uniqueDir() {
  // mkdtemp replaces the six X's in place, so the pattern must be a writable string; it creates
  // the directory as it picks the name, so parallel processes cannot get the same one.
  std::string pattern = ::testing::TempDir() + "korvane-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}
}  // namespace

TempDir::TempDir() : path_(uniqueDir()) {}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

namespace {
// The directories MakeTempDir made, removed when the test process exits (only by the process
// that made them: a forked child's exit leaves them alone).
struct MadeDirs {
  // Guards paths, since tests may make directories from several threads.
  std::mutex mu;
  std::vector<std::string> paths;
  // Taken when the list is first used. A forked child inherits this value while its own getpid()
  // differs, which is how the exit handler tells them apart.
  pid_t owner = ::getpid();
};
MadeDirs& madeDirs() {
  // The static's initializer runs once even with concurrent first calls, so the exit handler is
  // registered a single time.
  static MadeDirs* dirs = [] {
    auto* made = new MadeDirs;  // never destroyed: the exit handler may run after statics go
    std::atexit([] {
      MadeDirs& d = madeDirs();
      // Tested before locking: a forked child may have inherited the mutex held by a thread that
      // does not exist in it.
      if (::getpid() != d.owner) return;
      std::lock_guard lock(d.mu);
      for (const std::string& path : d.paths) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
      }
    });
    return made;
  }();
  return *dirs;
}
}  // namespace

std::string MakeTempDir() {
  std::string path = uniqueDir();
  MadeDirs& dirs = madeDirs();
  std::lock_guard lock(dirs.mu);
  dirs.paths.push_back(path);
  return path;
}

bool ProcessGone(pid_t pid) {
  // The stat line reads "pid (name) state ...". The name may itself hold spaces and parentheses,
  // so the last ')' is the one that marks where the state begins: "42 (a) b) Z 1" gives ") Z". A
  // missing process yields an empty text, finds no ')' and counts as gone.
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close_paren = stat.rfind(')');
  return close_paren == std::string::npos || stat.compare(close_paren, 3, ") Z") == 0 ||
         stat.compare(close_paren, 3, ") X") == 0;
}

pid_t PidInFile(const std::filesystem::path& path) {
  const std::string text = ReadFile(path);
  pid_t pid = 0;
  // Parsing stops at the first non-digit, so a trailing newline does no harm. Empty text, or text
  // that does not start with a number, leaves pid at 0.
  std::from_chars(text.data(), text.data() + text.size(), pid);
  return pid;
}

void WriteFile(const std::filesystem::path& path, std::string_view content, unsigned mode) {
  {
    // The inner block closes the file before its mode is set, so a script is no longer open for
    // writing when it is run. The later chmod also gives the exact mode, which the umask would
    // otherwise reduce.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened gives an empty string and no error; ProcessGone and PidInFile rely
// on that.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::filesystem::path& path) {
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it and fail on a dangling one.
  return ::lstat(path.c_str(), &st) == 0;
}

void WriteScript(const std::filesystem::path& path, std::string_view body) {
  WriteFile(path, "#!/bin/sh\n" + std::string(body) + "\n", 0755);
}

// Builds the script in a fixed order: record the call, read input, print, sleep, exit. Recording
// first lets a test see the call while the tool is still sleeping. The control files are looked up
// on each call, so a test can add or change them after the script is written.
void WriteStandIn(const std::filesystem::path& bin, const StandIn& tool) {
  // 'DIR/'name.ext or 'DIR/'$1.ext: the directory quoted, the key left to the shell.
  const std::string dir = "'" + tool.record.string() + "/'";
  // With `per_subcommand` the script holds a literal $1 that the shell expands at run time: with
  // record /r, the call "docker push x" looks for /r/push.sleep and /r/push.exit.
  const std::string key = tool.per_subcommand ? "$1" : tool.name;
  std::string body = tool.args_once ? "echo \"$@\" > " + dir + tool.name + ".args\n"
                                    : "echo \"$@\" >> " + dir + tool.name + ".calls\n";
  if (tool.read_stdin) body += "/bin/cat > " + dir + tool.name + ".stdin\n";
  if (!tool.say.empty()) body += "echo \"" + tool.say + "\"\n";
  if (!tool.say_err.empty()) body += "echo \"" + tool.say_err + "\" >&2\n";
  body += "if [ -f " + dir + key + ".sleep ]; then /bin/sleep " +
          std::to_string(tool.sleep_seconds) + "; fi\n";
  // Without the .exit file cat fails and echo supplies the 0.
  body += "exit $(/bin/cat " + dir + key + ".exit 2>/dev/null || echo 0)";
  WriteScript(bin / tool.name, body);
}

int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  // A shell ended by a signal gives -1, and so does a failure of std::system itself, whose own -1
  // does not count as a normal exit.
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
  // Directory iteration has no defined order. Sorting compares paths as text, so numbered names
  // need equal width: "10_b.sql" would run before "2_a.sql".
  std::sort(files.begin(), files.end());
  if (files.empty()) throw std::runtime_error("no migrations under " + MigrationsDir().string());
  sqlite3* raw = nullptr;
  if (sqlite3_open(db.c_str(), &raw) != SQLITE_OK) {
    // A failed open usually still returns a handle that holds the message and must be closed; it
    // is null only when memory ran out. The text is copied first because it belongs to the handle.
    const std::string why = raw ? sqlite3_errmsg(raw) : "out of memory";
    sqlite3_close(raw);
    throw std::runtime_error("cannot open " + db.string() + ": " + why);
  }
  for (const auto& file : files) {
    const std::string sql = ReadFile(file);
    // sqlite3_exec runs all statements of the file in turn and stops at the first error. Files
    // applied before it stay applied.
    if (sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      const std::string why = sqlite3_errmsg(raw);
      sqlite3_close(raw);
      throw std::runtime_error("migration " + file.filename().string() + ": " + why);
    }
  }
  sqlite3_close(raw);
}

void PlantRow(const std::filesystem::path& db, const RepoRow& row) {
  // Creates the repos table on a connection of its own, which is closed again before the insert
  // opens another.
  ApplyMigrations(db);
  sqlite3* raw = nullptr;
  if (sqlite3_open(db.c_str(), &raw) != SQLITE_OK) {
    sqlite3_close(raw);
    throw std::runtime_error("cannot open " + db.string());
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(raw,
                              "INSERT INTO repos (id, repo_url, status, user_id, type, image_tag, "
                              "last_error, created_at, updated_at) "
                              "VALUES (?, ?, ?, ?, ?, NULL, NULL, ?, ?)",
                              -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    // SQLite numbers placeholders from 1. The ID takes the first, and the six texts below take 2
    // to 7, so their order must follow the column list; image_tag and last_error are literal NULLs
    // and use no placeholder.
    sqlite3_bind_int64(stmt, 1, row.id);
    int i = 2;
    for (const std::string* text :
         {&row.repo_url, &row.status, &row.user_id, &row.type, &row.created_at, &row.updated_at}) {
      sqlite3_bind_text(stmt, i++, text->c_str(), -1, SQLITE_TRANSIENT);
    }
    // A finished INSERT reports SQLITE_DONE, not SQLITE_OK, so the result is mapped to let one
    // check below cover both prepare and step.
    rc = sqlite3_step(stmt) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
  }
  // Copied before finalize and close, which may change or free the message. Finalizing is harmless
  // when prepare failed, as the statement is then null.
  const std::string why = sqlite3_errmsg(raw);
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot plant row: " + why);
}

// The temp dir member is built before this body runs, so path() already points into an existing
// directory.
MigratedDatabase::MigratedDatabase() { ApplyMigrations(path()); }

std::string MakeBareRepo(const std::filesystem::path& path) {
  // The ordinary repository that holds the commit stays beside the bare one as <path>.work, so
  // that name must be free too.
  const std::string work = path.string() + ".work";
  // The paths sit in single quotes and must not contain one. Name and email are passed with -c so
  // that the commit works on a machine without any git identity configured.
  const std::string cmd = "set -e; git init -q '" + work + "' && cd '" + work +
                          "' && echo '{}' > package.json && git add package.json && "
                          "git -c user.name=t -c user.email=t@example.invalid commit -q -m init && "
                          "git clone -q --bare '" +
                          work + "' '" + path.string() + "'";
  if (Shell(cmd) != 0) throw std::runtime_error("cannot make bare repository");
  return "file://" + path.string();
}

ScopedEnv::ScopedEnv(std::string key, std::optional<std::string> value) : key_(std::move(key)) {
  // Copied before the change, because setenv may invalidate the pointer getenv returned. old_
  // stays empty when the variable was unset, which the destructor tells apart from a variable set
  // to "".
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

// The C library keeps the zone it last read, so tzset must follow each change of TZ, on restoring
// as well.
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

// The old directory is recorded in the initializer, before the body changes it.
ScopedChdir::ScopedChdir(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedChdir::~ScopedChdir() {
  std::error_code ec;
  // The old directory may be gone by now; the error is dropped so that the destructor does not
  // throw.
  std::filesystem::current_path(old_, ec);
}

namespace {
std::string prefixed(const std::string& dir) {
  const char* old = std::getenv("PATH");
  // An empty entry on PATH means the current directory, so no colon is added when PATH is unset or
  // empty.
  return old != nullptr && *old != '\0' ? dir + ":" + old : dir;
}
}  // namespace

PathPrefix::PathPrefix(const std::string& dir) : env_("PATH", prefixed(dir)) {}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0 in the zeroed address, which asks the kernel to pick a free one; getsockname
  // then tells which. Closing the socket releases the port, so another process can take it before
  // the caller does.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int ConnectLoopback(int port) { return ConnectTo("127.0.0.1", port); }

// Takes numeric addresses only, no host names. The address is parsed before the socket is opened,
// so a bad one returns without a descriptor to close. On success the caller owns the descriptor.
int ConnectTo(const std::string& ip, int port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
  // A colon occurs in every IPv6 text and in no IPv4 one, so it decides the family.
  if (ip.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) != 1) return -1;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) != 1) return -1;
    len = sizeof(sockaddr_in);
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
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
  // Started last, when the listening socket and port are ready, since the thread uses the members
  // at once.
  accepter_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd pfd{fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long a stop request goes unnoticed; a blocking accept would
      // hold up the destructor until another client connected.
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
  // Joining before anything is closed means the thread no longer polls the listening socket, and
  // accepted_ can be read without the lock.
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
  // Each process gets a block of 1000 IDs: process 4321 starts at 104321000, then 104321001. More
  // than 1000 calls would run into the block of the next process ID.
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
    // With nothing but spaces the search returns npos, and erase then clears the whole value.
    value.erase(0, value.find_first_not_of(' '));
    fields[name] = value;
  }
  return fields;
}

// For "5\r\nhello\r\n0\r\n\r\n" the first pass finds the line end at 1 and size 5, takes "hello"
// and drops 1+2+5+2 = 10 bytes; the second reads size 0 and returns "hello".
std::string Dechunk(std::string_view raw) {
  std::string out;
  for (;;) {
    const std::size_t eol = raw.find("\r\n");
    if (eol == std::string_view::npos) return out;
    // Sizes are hexadecimal. Parsing stops at the first other character, so an extension after ';'
    // is ignored; a line that does not start with a number makes std::stoul throw.
    const std::size_t size = std::stoul(std::string(raw.substr(0, eol)), nullptr, 16);
    // A chunk cut short is left out entirely, not returned in part.
    if (raw.size() < eol + 2 + size + 2) return out;
    out.append(raw.substr(eol + 2, size));
    raw.remove_prefix(eol + 2 + size + 2);
    if (size == 0) return out;
  }
}

namespace {
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

std::optional<HttpReply> RequestTo(const std::string& ip, int port, std::string_view method,
                                   std::string_view target, std::string_view body,
                                   const std::vector<std::string>& headers) {
  const int fd = ConnectTo(ip, port);
  if (fd < 0) return std::nullopt;
  // A server that never answers fails the test instead of hanging it.
  const timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
  // Extra lines come without their line ending. They are added after Host and Connection and do
  // not replace them.
  for (const std::string& line : headers) req += line + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req += body;
  for (std::string_view rest = req; !rest.empty();) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the test. send may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the reply may still say why
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  HttpReply reply;
  char buf[16384];
  // Ends when the server closes, on an error, or when one read waits 30 seconds; whatever arrived
  // by then is still parsed. The timeout applies to each read, not to the whole reply.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    reply.raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t head_end = reply.raw.find("\r\n\r\n");
  // Twelve bytes is the length of "HTTP/1.1 200", the least that holds a status; the number starts
  // at offset 9, which is where it is read below.
  if (reply.raw.size() < 12 || !reply.raw.starts_with("HTTP/") || head_end == std::string::npos) {
    return std::nullopt;
  }
  reply.status = std::atoi(reply.raw.c_str() + 9);
  reply.head = reply.raw.substr(0, head_end);
  reply.headers = HeaderFields(reply.head);
  // Looking a field up with [] adds it when absent, so a returned reply has "connection" and
  // "transfer-encoding" entries, possibly empty, whether or not the server sent them.
  reply.close = lower(reply.headers["connection"]) == "close";
  const std::string_view rest = std::string_view(reply.raw).substr(head_end + 4);
  reply.body =
      lower(reply.headers["transfer-encoding"]) == "chunked" ? Dechunk(rest) : std::string(rest);
  return reply;
}

std::optional<HttpReply> Request(int port, std::string_view method, std::string_view target,
                                 std::string_view body, const std::vector<std::string>& headers) {
  return RequestTo("127.0.0.1", port, method, target, body, headers);
}

void RemoveCloneDir(std::int64_t id) {
  std::error_code ec;
  std::filesystem::remove_all("/tmp/repo-" + std::to_string(id), ec);
}

std::filesystem::path PrepareServiceDir(const std::filesystem::path& dir, bool migrations) {
  // Copies the files directly in the directory, not its subdirectories. `dir` itself must exist.
  if (migrations) std::filesystem::copy(MigrationsDir(), dir / "migrations");
  std::filesystem::create_directory(dir / "bin");
  return dir / "bin";
}

ServiceProcess::ServiceProcess(std::string binary, std::filesystem::path dir, int port)
    : defaults{{"HTTP_PORT", std::to_string(port)},
               {"RECONCILE_TICK", "1"},
               {"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
               {"TZ", "UTC"}},
      binary_(std::move(binary)),
      dir_(std::move(dir)),
      port_(port) {}

ServiceProcess::~ServiceProcess() { Kill(); }

// Call it only when no earlier child is running: pid_ is overwritten, and the old process could no
// longer be signalled or reaped.
void ServiceProcess::Start(const std::map<std::string, std::string>& env,
                           const ServiceOptions& options) {
  std::map<std::string, std::string> all = env;
  // try_emplace leaves existing keys alone, so the caller's `env` wins over defaults.
  for (const auto& [key, value] : defaults) all.try_emplace(key, value);
  // Everything the child needs is made before fork: only async-signal-safe calls after it.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : all) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers are taken only once env_text is complete, since growing the vector could move the
  // strings. The same holds for args and argv.
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.wrapper;
  args.push_back(binary_);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string work = dir_.string();
  const std::string log = (dir_ / "stderr.log").string();
  const int log_flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options.append_log ? O_APPEND : O_TRUNC);
  const rlimit as_limit{options.address_space, options.address_space};
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  // Only the soft limit is replaced; the hard one keeps the value just read.
  nofile.rlim_cur = options.nofile;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Each setup step has its own exit status (99 directory, 98 log, 97 limits), which Wait
    // reports. _exit skips the exit handlers and buffered output inherited from the test.
    if (::chdir(work.c_str()) != 0) _exit(99);
    // Opened after the chdir, so a relative dir_ would be resolved against the directory just
    // entered; it should be absolute. The close-on-exec flag does not pass to the copy on
    // descriptor 2, which survives execve.
    const int err = ::open(log.c_str(), log_flags, 0644);
    if (err < 0 || ::dup2(err, 2) < 0) _exit(98);
    if (options.detached) {
      // Closing everything from 3 up also drops this descriptor and the log's first one; their
      // copies on 0 to 2 remain.
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::syscall(SYS_close_range, 3u, ~0u, 0u);
    }
    if (options.address_space != 0 && ::setrlimit(RLIMIT_AS, &as_limit) != 0) _exit(97);
    if (options.nofile != 0 && ::setrlimit(RLIMIT_NOFILE, &nofile) != 0) _exit(97);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve failed; 127 is also what a shell returns for a command it cannot
    // find.
    _exit(127);
  }
}

bool ServiceProcess::WaitHealthy(std::chrono::milliseconds limit) const {
  return WaitFor(
      [&] {
        // A refused connection gives no reply and is simply tried again. A server that accepts but
        // stays silent can hold one attempt for the 30 second read timeout, past `limit`.
        const std::optional<HttpReply> r = Request(port_, "GET", "/health");
        return r && r->status == 200;
      },
      limit);
}

int ServiceProcess::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  int status = 0;
  // WNOHANG makes waitpid return at once while the child runs, so the loop can time out. On a
  // timeout pid_ is kept, and the child can still be signalled, waited for or killed.
  if (!WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return -1;
  // Once reaped, the number may be given to another process; forgetting it keeps later Signal and
  // Kill calls from hitting that one.
  pid_ = -1;
  // A child ended by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int ServiceProcess::Stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  Signal(SIGTERM);
  return Wait(limit);
}

void ServiceProcess::Signal(int signal) const {
  // The guard matters: kill with -1 would signal every process the user may reach.
  if (pid_ > 0) ::kill(pid_, signal);
}

// SIGKILL cannot be caught or ignored, so the blocking waitpid that follows needs no limit.
void ServiceProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string ServiceProcess::Log() const { return ReadFile(dir_ / "stderr.log"); }

std::vector<std::string> ServiceProcess::LogLines() const {
  std::vector<std::string> lines;
  std::istringstream in(Log());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool ServiceProcess::Logged(std::string_view message) const {
  static const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  for (const std::string& line : LogLines()) {
    const std::string_view text =
        std::regex_search(line, prefix) ? std::string_view(line).substr(20) : line;
    if (text == message) return true;
  }
  return false;
}

std::string ServiceProcess::Status(std::int64_t id) const {
  const std::optional<HttpReply> r = Request(port_, "GET", "/api/repos/" + std::to_string(id));
  // A reply whose body has no status gives "<missing>" instead.
  return r ? Field(r->body, "status") : "<no reply>";
}

std::string Field(const std::string& json, const std::string& key) {
  // Group 2 is the text inside quotes and group 1 the whole value: in {"id":7,"status":"ok"},
  // status gives ok through group 2 and id gives 7 through group 1. The key goes into the pattern
  // as is, so it must hold no regex characters, and no space may follow the colon. Escapes in the
  // text stay as written.
  const std::regex re("\"" + key + "\":(\"((\\\\.|[^\"\\\\])*)\"|[-0-9]+|null)");
  std::smatch m;
  if (!std::regex_search(json, m, re)) return "<missing>";
  // An empty string still matches group 2, so it returns "" and not the quotes.
  return m[2].matched ? m[2].str() : m[1].str();
}

std::vector<LogLine> DrainLogs(events::Subscription& sink) {
  std::vector<LogLine> out;
  while (std::optional<events::EventPtr> event = sink.TryPop()) {
    const events::Event& ev = **event;
    // Expectations record a failure without stopping, so the remaining events are still drained.
    EXPECT_EQ(ev.type, "log");
    EXPECT_EQ(ev.data.size(), 2u);
    LogLine line;
    for (const auto& [key, value] : ev.data) {
      const std::string* text = std::get_if<std::string>(&value);
      if (text == nullptr) {
        ADD_FAILURE() << "non-text value under " << key;
        // The field for this key stays empty in the line, which is still added to the result.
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
