#include "tests/scale/cluster.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace korvane::scale {

namespace fs = std::filesystem;

namespace {

// The stand-in docker: `build -t IMAGE DIR` takes the repository's lock directory (shared by
// every instance), fails loudly when another build of that repository holds it, records its
// start and end with the time, prints "building repo-<id> on <instance>" and sleeps for the
// build's length; every other call succeeds.
std::string dockerScript(const std::string& instance, const fs::path& records,
                         const fs::path& locks, const std::string& seconds,
                         const std::string& body) {
  const std::string r = records.string(), l = locks.string();
  // For a DIR ending in /repo-7, key becomes repo-7 and id becomes 7. mkdir both tests and takes
  // the lock in one step, so two builds starting together cannot both get it. The owner file holds
  // the instance and the script's pid, which Kill and the destructor read to end the build. A
  // non-empty body replaces the sleep, and seconds is then unused.
  return "if [ \"$1\" = build ]; then\n"
         "  key=${4##*/}\n"
         "  id=${key#repo-}\n"
         "  if ! /bin/mkdir '" +
         l +
         "/'$key 2>/dev/null; then\n"
         "    echo \"" +
         instance + " $id $(/bin/date +%s.%N)\" >> '" + r +
         "/overlaps.log'\n"
         "    echo \"another build of $key is running\" >&2\n"
         "    exit 1\n"
         "  fi\n"
         "  echo \"" +
         instance + " $$\" > '" + l +
         "/'$key/owner\n"
         "  echo \"" +
         instance + " $id start $(/bin/date +%s.%N)\" >> '" + r +
         "/builds.log'\n"
         "  echo \"building $key on " +
         instance +
         "\"\n"
         "  " +
         (body.empty() ? "/bin/sleep " + seconds : body) +
         "\n"
         "  echo \"" +
         instance + " $id end $(/bin/date +%s.%N)\" >> '" + r +
         "/builds.log'\n"
         "  /bin/rm -rf '" +
         l +
         "/'$key\n"
         "fi\n"
         "exit 0\n";
}

// The first line of every stand-in: "<instance> <tool> <time> <args...>" into the record.
std::string recordCall(const std::string& instance, const std::string& tool,
                       const fs::path& records) {
  // Time comes before the arguments because those may contain spaces: Commands() reads three words
  // and takes the rest of the line as args.
  return "echo \"" + instance + " " + tool + " $(/bin/date +%s.%N) $*\" >> '" +
         (records / "commands.log").string() + "'\n";
}

}  // namespace

Cluster::Cluster(fs::path root, std::string conninfo, ClusterOptions options)
    : root_(std::move(root)),
      records_(root_ / "records"),
      locks_(root_ / "locks"),
      conninfo_(std::move(conninfo)),
      options_(std::move(options)) {
  fs::create_directories(records_);
  fs::create_directories(locks_);
  // These two exist from the start; overlaps.log is created only by the first overlapping build.
  testsupport::WriteFile(records_ / "builds.log", "");
  testsupport::WriteFile(records_ / "commands.log", "");
  for (int i = 0; i < options_.instances; ++i) {
    const fs::path dir = root_ / Name(i);
    fs::create_directories(dir / "work");
    const fs::path bin = testsupport::PrepareServiceDir(dir, /*migrations=*/false);
    // git clone -- URL DIR: the clone directory, empty.
    testsupport::WriteScript(
        bin / "git", recordCall(Name(i), "git", records_) + "/bin/mkdir -p \"$4\"\nexit 0\n");
    // The recording line must come first, since the docker script exits on its own in every
    // branch.
    testsupport::WriteScript(
        bin / "docker",
        recordCall(Name(i), "docker", records_) +
            dockerScript(Name(i), records_, locks_, options_.build_seconds, options_.build_body));
    // cat reads standard input to its end, so a caller piping in a manifest does not hit a closed
    // pipe.
    testsupport::WriteScript(bin / "kubectl", recordCall(Name(i), "kubectl", records_) +
                                                  "/bin/cat > /dev/null\nexit 0\n");
    instances_.push_back(std::make_unique<testsupport::ServiceProcess>(KORVANE_BINARY, dir,
                                                                       testsupport::FreePort()));
    // Later writes win: options_.env first, then the cluster's own settings, then instance_env for
    // this instance. MAX_WORKERS given in env is therefore overwritten by max_workers, while one
    // given in instance_env stays.
    std::map<std::string, std::string> env = options_.env;
    env["DATABASE_URL"] = conninfo_;
    env["INSTANCE_ID"] = Name(i);
    env["HTTP_ADDR"] = "127.0.0.1";
    env["MAX_WORKERS"] = std::to_string(options_.max_workers);
    env["LEASE_TIMEOUT"] = std::to_string(options_.lease_seconds);
    env["WORK_DIR"] = (dir / "work").string();
    env["MIGRATIONS_DIR"] = testsupport::MigrationsDir().string();
    if (auto own = options_.instance_env.find(i); own != options_.instance_env.end()) {
      for (const auto& [key, value] : own->second) env[key] = value;
    }
    // Sanitizer settings reach the instances too.
    for (const char* key : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      // try_emplace keeps a value the options already set.
      if (const char* value = std::getenv(key)) env.try_emplace(key, value);
    }
    env_.push_back(std::move(env));
  }
}

Cluster::~Cluster() {
  // The instances go first, so that none starts another build while the locks are scanned.
  for (auto& p : instances_) p->Kill();
  // Builds still sleeping belong to no one now.
  std::error_code ec;
  for (fs::directory_iterator it(locks_, ec), end; !ec && it != end; it.increment(ec)) {
    std::istringstream owner(testsupport::ReadFile(it->path() / "owner"));
    std::string name;
    pid_t pid = 0;
    // A lock whose owner file is not written yet fails the read and is skipped. The pid check
    // matters because kill() with 0 would signal the test's own process group.
    if (owner >> name >> pid && pid > 0) ::kill(pid, SIGKILL);
  }
}

testing::AssertionResult Cluster::StartAll(std::chrono::milliseconds limit) {
  // All are started before any is waited for, so they come up side by side. The limit applies to
  // each wait in turn, not to the whole.
  for (int i = 0; i < size(); ++i) {
    instances_[i]->Start(env_[i], {.append_log = true, .detached = true});
  }
  for (int i = 0; i < size(); ++i) {
    if (testing::AssertionResult up = waitUp(i, limit); !up) return up;
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult Cluster::waitUp(int i, std::chrono::milliseconds limit) {
  int exit_status = -1;
  const bool done = testsupport::WaitFor(
      [&] {
        if (instances_[i]->WaitHealthy(100ms)) return true;
        // Wait gives -1 while the process still runs; any other value ends the polling early, so a
        // crash at startup is reported without using up the limit.
        exit_status = instances_[i]->Wait(0ms);
        return exit_status != -1;
      },
      limit);
  if (done && exit_status == -1) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << Name(i) << " did not answer /health"
         << (exit_status != -1 ? " (ended with status " + std::to_string(exit_status) + ")"
                               : std::string())
         << ":\n"
         << Logs();
}

testing::AssertionResult Cluster::Restart(int i, std::chrono::milliseconds limit) {
  // Nothing is stopped here, so this serves equally for an instance's first start. The log is
  // appended to, which keeps the output of earlier runs.
  instances_.at(i)->Start(env_[i], {.append_log = true, .detached = true});
  return waitUp(i, limit);
}

// Returns the ids of the repositories whose builds were cut off, leaving other instances' builds
// alone.
std::vector<std::int64_t> Cluster::Kill(int i) {
  instances_.at(i)->Kill();
  std::vector<std::int64_t> cut;
  std::error_code ec;
  for (fs::directory_iterator it(locks_, ec), end; !ec && it != end; it.increment(ec)) {
    std::istringstream owner(testsupport::ReadFile(it->path() / "owner"));
    std::string name;
    pid_t pid = 0;
    if (!(owner >> name >> pid) || name != Name(i)) continue;
    ::kill(pid, SIGKILL);
    const std::string key = it->path().filename().string();
    // repo-17 gives 17.
    cut.push_back(std::stoll(key.substr(key.find('-') + 1)));
  }
  // A killed script can neither write its end mark nor release its lock, and a leftover lock would
  // make the next build of that repository count as an overlap. Removal waits until the scan is
  // over, so the directory does not change under the iterator.
  for (std::int64_t id : cut) fs::remove_all(locks_ / ("repo-" + std::to_string(id)), ec);
  return cut;
}

std::vector<BuildMark> Cluster::Builds() const {
  std::vector<BuildMark> out;
  std::istringstream in(testsupport::ReadFile(records_ / "builds.log"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    BuildMark m;
    std::string what;
    // A line lacking any of the four fields is skipped.
    if (f >> m.instance >> m.repo >> what >> m.at) {
      m.start = what == "start";
      out.push_back(m);
    }
  }
  return out;
}

std::vector<Command> Cluster::Commands() const {
  std::vector<Command> out;
  std::istringstream in(testsupport::ReadFile(records_ / "commands.log"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    Command c;
    if (f >> c.instance >> c.tool >> c.at) {
      // A call without arguments leaves args empty and is still kept.
      std::getline(f >> std::ws, c.args);
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::string Cluster::Overlaps() const { return testsupport::ReadFile(records_ / "overlaps.log"); }

std::string Cluster::Logs() const {
  std::string out;
  for (int i = 0; i < size(); ++i) {
    out += "---- " + Name(i) + " ----\n" + instances_[i]->Log();
  }
  return out;
}

std::int64_t Frame::Repo() const {
  std::string v = testsupport::Field(data, "repo_id");
  // Some frames name the repository by id rather than repo_id. If neither holds a number, stoll
  // throws and the result is -1.
  if (v == "<missing>") v = testsupport::Field(data, "id");
  try {
    return std::stoll(v);
  } catch (...) {
    return -1;
  }
}

EventStream::EventStream(int port, std::string target) : fd_(testsupport::ConnectLoopback(port)) {
  if (fd_ < 0) return;
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
  // test process.
  if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd_);
    // Keeps the destructor from closing the descriptor a second time.
    fd_ = -1;
    return;
  }
  reader_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

EventStream::~EventStream() {
  if (reader_.joinable()) {
    // The thread must be finished before the close, or it could poll a descriptor number already
    // reused elsewhere.
    reader_.request_stop();
    reader_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

// Bytes move through three stages: raw_ holds the response as received, body_ the text with chunk
// framing removed, frames_ the finished events.
void EventStream::run(std::stop_token stop) {
  char buf[65536];
  while (!stop.stop_requested()) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    // The 100 ms timeout bounds how long a stop request goes unnoticed.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Taken only after recv, so callers are never held up by a quiet stream.
    std::lock_guard lock(mu_);
    if (n <= 0) {
      ended_ = true;
      return;
    }
    raw_.append(buf, static_cast<std::size_t>(n));
    if (status_ == 0) {
      const std::size_t head = raw_.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      // In "HTTP/1.1 200" the code starts at offset 9 and ends at 12.
      status_ = raw_.size() >= 12 ? std::atoi(raw_.c_str() + 9) : -1;
      parsed_body_ = head + 4;
    }
    // Chunks complete so far into the body, then complete frames out of it.
    for (;;) {
      const std::string_view rest = std::string_view(raw_).substr(parsed_body_);
      const std::size_t eol = rest.find("\r\n");
      if (eol == std::string_view::npos) break;
      const std::size_t size = std::strtoul(std::string(rest.substr(0, eol)).c_str(), nullptr, 16);
      // The chunk "5\r\nhello\r\n" has eol 1 and size 5, so it needs 1 + 2 + 5 + 2 = 10 bytes.
      // With fewer, the offset stays put and the next recv completes it.
      if (rest.size() < eol + 2 + size + 2) break;
      body_.append(rest.substr(eol + 2, size));
      // Remembered separately because body_ is emptied as frames are parsed.
      body_seen_ = body_seen_ || size > 0;
      parsed_body_ += eol + 2 + size + 2;
      if (size == 0) ended_ = true;
    }
    std::size_t at = 0;
    for (std::size_t end; (end = body_.find("\n\n", at)) != std::string::npos; at = end + 2) {
      Frame f;
      std::istringstream lines(body_.substr(at, end - at));
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("id: ")) f.id = std::stoull(line.substr(4));
        if (line.starts_with("event: ")) f.type = line.substr(7);
        if (line.starts_with("data: ")) f.data = line.substr(6);
      }
      // A block without an event line, such as a keep-alive comment, is dropped.
      if (!f.type.empty()) frames_.push_back(std::move(f));
    }
    // An unfinished frame stays for the next round, since a frame may span chunks.
    body_.erase(0, at);
    // Keep the raw bytes small: what is parsed is not needed again.
    raw_.erase(0, parsed_body_);
    parsed_body_ = 0;
  }
}

bool EventStream::WaitOpen(std::chrono::milliseconds limit) const {
  return testsupport::WaitFor(
      [&] {
        std::lock_guard lock(mu_);
        // Headers alone do not count as open; some body must have arrived. Any other status makes
        // the wait run to its limit and return false.
        return status_ == 200 && body_seen_;
      },
      limit);
}

std::vector<Frame> EventStream::Frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

int EventStream::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

bool EventStream::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

std::string RegistrationBody(const std::string& tag, int n) {
  // Users repeat every seven: n = 9 gives r9.git and user u2.
  return "{\"repo_url\":\"https://git.example/" + tag + "/r" + std::to_string(n) +
         ".git\",\"user_id\":\"u" + std::to_string(n % 7) + "\",\"type\":\"nodejs\"}";
}

std::map<std::int64_t, std::vector<std::string>> TypesByRepo(const std::vector<Frame>& frames) {
  std::map<std::int64_t, std::vector<std::string>> out;
  for (const Frame& f : frames) {
    if (f.type == "connected") continue;
    // Types stay in arrival order; frames without a usable id gather under -1.
    out[f.Repo()].push_back(f.type);
  }
  return out;
}

std::vector<std::string> Values(const std::string& json, const std::string& key) {
  std::vector<std::string> out;
  // Group 2 is the inside of a string, with escapes left as written; group 1 is the whole value,
  // used for numbers and null. No space may follow the colon, and matches at any depth are
  // returned in text order.
  const std::regex re("\"" + key + "\":(\"((\\\\.|[^\"\\\\])*)\"|[-0-9]+|null)");
  for (std::sregex_iterator it(json.begin(), json.end(), re), end; it != end; ++it) {
    out.push_back((*it)[2].matched ? (*it)[2].str() : (*it)[1].str());
  }
  return out;
}

int CountDeployed(int port) {
  const std::optional<testsupport::HttpReply> r = testsupport::Request(port, "GET", "/api/repos");
  // -1 keeps a failed request distinct from zero deployed, so a caller polling for a count just
  // tries again.
  if (!r || r->status != 200) return -1;
  int n = 0;
  for (const std::string& s : Values(r->body, "status")) n += s == "deployed";
  return n;
}

}  // namespace korvane::scale
