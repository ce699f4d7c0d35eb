#include "internal/metrics/metrics.h"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace korvane::metrics {

// ---- exposition -------------------------------------------------------------------------

namespace {

void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quotes) {
          out += "\\\"";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

void appendValue(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  appendEscaped(out, value, true);
  return out;
}

std::string EscapeHelp(std::string_view text) {
  std::string out;
  appendEscaped(out, text, false);
  return out;
}

std::string FormatValue(double value) {
  std::string out;
  appendValue(out, value);
  return out;
}

void Writer::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void Writer::series(std::string_view name, std::span<const Label> labels, std::string_view le) {
  out_ += name;
  if (labels.empty() && le.empty()) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  bool first = true;
  auto label = [&](std::string_view key, std::string_view value) {
    if (!first) out_ += ',';
    first = false;
    out_ += key;
    out_ += "=\"";
    appendEscaped(out_, value, true);
    out_ += '"';
  };
  for (const Label& l : labels) label(l.name, l.value);
  if (!le.empty()) label("le", le);
  out_ += "} ";
}

void Writer::Sample(std::string_view name, std::span<const Label> labels, double value) {
  series(name, labels);
  appendValue(out_, value);
  out_ += '\n';
}

void Writer::Sample(std::string_view name, std::span<const Label> labels, std::uint64_t value) {
  series(name, labels);
  fmt::format_to(std::back_inserter(out_), "{}\n", value);
}

void Writer::Sample(std::string_view name, std::span<const Label> labels, std::int64_t value) {
  series(name, labels);
  fmt::format_to(std::back_inserter(out_), "{}\n", value);
}

void Writer::Histogram(std::string_view name, std::span<const Label> labels,
                       const HistogramSnapshot& snapshot) {
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t i = 0; i < snapshot.bounds.size(); ++i) {
    series(bucket, labels, FormatValue(snapshot.bounds[i]));
    fmt::format_to(std::back_inserter(out_), "{}\n", snapshot.cumulative[i]);
  }
  series(bucket, labels, "+Inf");
  fmt::format_to(std::back_inserter(out_), "{}\n", snapshot.Count());
  Sample(std::string(name) + "_sum", labels, snapshot.sum);
  Sample(std::string(name) + "_count", labels, snapshot.Count());
}

// ---- instruments ------------------------------------------------------------------------

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds), buckets_(new std::atomic<std::uint64_t>[bounds.size() + 1]) {
  for (std::size_t i = 0; i <= bounds.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double value) noexcept {
  std::size_t i = 0;
  while (i < bounds_.size() && value > bounds_[i]) ++i;  // NaN lands in +Inf
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

void Histogram::AddTo(HistogramSnapshot& into) const {
  if (into.cumulative.size() != bounds_.size() + 1) {
    into.bounds = bounds_;
    into.cumulative.assign(bounds_.size() + 1, 0);
  }
  // Buckets and sum are read one by one: a scrape racing an observation may see it in a
  // bucket before its value is in the sum. The count is the +Inf bucket, so they always agree.
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    into.cumulative[i] += running;
  }
  into.sum += sum_.load(std::memory_order_relaxed);
}

HistogramSnapshot Histogram::Read() const {
  HistogramSnapshot snapshot;
  AddTo(snapshot);
  return snapshot;
}

// ---- registry ---------------------------------------------------------------------------

std::size_t MethodSlot(std::string_view method) noexcept {
  for (std::size_t i = 0; i + 1 < kMethods.size(); ++i) {
    if (kMethods[i] == method) return i;
  }
  return kMethods.size() - 1;
}

std::size_t StepSlot(std::string_view step) noexcept {
  for (std::size_t i = 0; i < kSteps.size(); ++i) {
    if (kSteps[i] == step) return i;
  }
  return kSteps.size();
}

std::size_t CodeSlot(unsigned status) noexcept {
  // The table is ascending: a binary search over 42 entries.
  const auto* it = std::lower_bound(kCodes.begin(), kCodes.end(), status);
  if (it != kCodes.end() && *it == status) return static_cast<std::size_t>(it - kCodes.begin());
  return kCodes.size();
}

namespace {

std::atomic<std::size_t> next_thread_shard{0};

std::size_t cellIndex(std::size_t route, std::size_t method, std::size_t code) {
  return (route * kMethods.size() + method) * kCodeSlots + code;
}

}  // namespace

Registry::Shard::Shard() {
  seconds.reserve(kMaxRoutes);
  for (std::size_t i = 0; i < kMaxRoutes; ++i) {
    seconds.push_back(std::make_unique<Histogram>(kRequestSeconds));
  }
}

Registry::Registry() : shards_(std::make_unique<Shard[]>(kShards)) {
  for (auto& h : step_seconds_) h = std::make_unique<Histogram>(kStepSeconds);
}

Registry::Shard& Registry::shard() noexcept {
  // Each thread keeps the shard it drew first.
  thread_local const std::size_t mine =
      next_thread_shard.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shards_[mine];
}

void Registry::Request(std::size_t route, std::size_t method_slot, unsigned status,
                       double seconds) noexcept {
  if (route >= kMaxRoutes) route = kMaxRoutes - 1;
  if (method_slot >= kMethods.size()) method_slot = kMethods.size() - 1;
  Shard& s = shard();
  s.requests[cellIndex(route, method_slot, CodeSlot(status))].Inc();
  s.seconds[route]->Observe(seconds);
}

void Registry::SetRepoCounts(std::vector<std::pair<std::string, std::int64_t>> counts) {
  std::lock_guard lock(repos_mu_);
  repos_ = std::move(counts);
  repos_known_ = true;
}

std::vector<std::pair<std::string, std::int64_t>> Registry::RepoCounts() const {
  std::lock_guard lock(repos_mu_);
  return repos_;
}

bool Registry::RepoCountsKnown() const {
  std::lock_guard lock(repos_mu_);
  return repos_known_;
}

void Registry::Render(std::string& out, std::span<const std::string_view> routes) const {
  Writer w(out);
  const std::size_t nroutes = std::min(routes.size(), kMaxRoutes);

  w.Family("korvane_http_requests_total", "counter",
           "HTTP requests answered, by route pattern, method and status code.");
  for (std::size_t r = 0; r < nroutes; ++r) {
    for (std::size_t m = 0; m < kMethods.size(); ++m) {
      for (std::size_t c = 0; c < kCodeSlots; ++c) {
        std::uint64_t n = 0;
        for (std::size_t s = 0; s < kShards; ++s) {
          n += shards_[s].requests[cellIndex(r, m, c)].Value();
        }
        if (n == 0) continue;
        const std::string code = c < kCodes.size() ? std::to_string(kCodes[c]) : "other";
        const Label labels[] = {{"route", routes[r]}, {"method", kMethods[m]}, {"code", code}};
        w.Sample("korvane_http_requests_total", labels, n);
      }
    }
  }

  w.Family("korvane_http_request_duration_seconds", "histogram",
           "Time from a request's header to the end of its reply, by route pattern.");
  for (std::size_t r = 0; r < nroutes; ++r) {
    HistogramSnapshot merged;
    for (std::size_t s = 0; s < kShards; ++s) shards_[s].seconds[r]->AddTo(merged);
    if (merged.Count() == 0) continue;
    const Label labels[] = {{"route", routes[r]}};
    w.Histogram("korvane_http_request_duration_seconds", labels, merged);
  }

  w.Family("korvane_deployments_total", "counter",
           "Deployment jobs ended, by outcome (a timed-out step counts as that step's failure).");
  for (std::size_t i = 0; i < kOutcomes.size(); ++i) {
    const Label labels[] = {{"outcome", kOutcomes[i]}};
    w.Sample("korvane_deployments_total", labels, deployments_[i].Value());
  }
  w.Family("korvane_deployment_duration_seconds", "histogram",
           "Time of a deployment job from its start to its outcome.");
  w.Histogram("korvane_deployment_duration_seconds", {}, deployment_seconds.Read());
  w.Family(
      "korvane_step_duration_seconds", "histogram",
      "Time of one step of a deployment job (clone, build, push, apply), failed ones included.");
  for (std::size_t i = 0; i < kSteps.size(); ++i) {
    const Label labels[] = {{"step", kSteps[i]}};
    w.Histogram("korvane_step_duration_seconds", labels, step_seconds_[i]->Read());
  }
  w.Family("korvane_time_to_deployed_seconds", "histogram",
           "Time from the request that made a record wait (registration, push hook, redeploy, "
           "retry) to its \"deployed\".");
  w.Histogram("korvane_time_to_deployed_seconds", {}, time_to_deployed_seconds.Read());

  const auto gauge = [&](std::string_view name, std::string_view help, const Gauge& g) {
    w.Family(name, "gauge", help);
    w.Sample(name, {}, g.Value());
  };
  gauge("korvane_deployments_in_progress", "Deployment jobs running now.", deployments_in_progress);
  gauge("korvane_job_queue_length", "Repository IDs waiting in the job queue.", job_queue_length);
  gauge("korvane_job_queue_capacity", "Capacity of the job queue.", job_queue_capacity);
  gauge("korvane_workers", "Deployment workers running.", workers);

  w.Family("korvane_repos", "gauge",
           "Repositories by stored status, read from the store at most once per second.");
  {
    std::lock_guard lock(repos_mu_);
    if (repos_known_) {
      for (const auto& [status, n] : repos_) {
        const Label labels[] = {{"status", status}};
        w.Sample("korvane_repos", labels, n);
      }
    }
  }

  gauge("korvane_event_stream_clients", "Event-stream clients connected.", event_stream_clients);
  w.Family("korvane_events_published_total", "counter", "Events published on the bus.");
  w.Sample("korvane_events_published_total", {}, events_published.Value());
  w.Family("korvane_events_dropped_total", "counter",
           "Deliveries dropped because a subscriber's queue was full.");
  w.Sample("korvane_events_dropped_total", {}, events_dropped.Value());

  w.Family("korvane_db_commit_duration_seconds", "histogram",
           "Time the group writer took to run and commit one group of writes.");
  w.Histogram("korvane_db_commit_duration_seconds", {}, db_commit_seconds.Read());
  w.Family("korvane_db_group_size", "histogram", "Write statements per committed group.");
  w.Histogram("korvane_db_group_size", {}, db_group_size.Read());
  w.Family("korvane_store_errors_total", "counter",
           "Store statements that failed (the database unreachable, a statement refused), by "
           "operation; a missing row is no failure.");
  for (std::size_t i = 0; i < kStoreOperations.size(); ++i) {
    const Label labels[] = {{"operation", kStoreOperations[i]}};
    w.Sample("korvane_store_errors_total", labels, store_errors_[i].Value());
  }

  w.Family("korvane_notifications_total", "counter",
           "Notification delivery attempts by outcome: delivered, retried (to be tried again), "
           "failed (given up), dropped (the oldest pending beyond a subscription's cap).");
  for (std::size_t i = 0; i < kNotifyOutcomes.size(); ++i) {
    const Label labels[] = {{"outcome", kNotifyOutcomes[i]}};
    w.Sample("korvane_notifications_total", labels, notifications_[i].Value());
  }
  gauge("korvane_notifications_pending", "Notification deliveries waiting in the outbox.",
        notifications_pending);
}

Registry& Global() {
  static Registry* const registry = new Registry();  // never destroyed: hooks may run at exit
  return *registry;
}

// ---- process ----------------------------------------------------------------------------

namespace {

std::string readSmallFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Seconds since the epoch at which this process started: its start in clock ticks after
// boot (/proc/self/stat) plus the boot time (/proc/stat); negative when unknown.
double processStartTime() {
  const std::string stat = readSmallFile("/proc/self/stat");
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(stat.substr(paren + 1));
  std::string field;
  // After the command come the state (field 3) ... the start time (field 22).
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return -1;
  }
  const double ticks = std::strtod(field.c_str(), nullptr);
  const long hz = ::sysconf(_SC_CLK_TCK);
  std::istringstream boot(readSmallFile("/proc/stat"));
  std::string key;
  double btime = -1;
  while (boot >> key) {
    if (key == "btime") {
      boot >> btime;
      break;
    }
  }
  if (btime < 0 || hz <= 0) return -1;
  return btime + ticks / static_cast<double>(hz);
}

std::int64_t residentBytes() {
  std::istringstream statm(readSmallFile("/proc/self/statm"));
  std::int64_t size = 0;
  std::int64_t resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * ::sysconf(_SC_PAGESIZE);
}

std::int64_t openFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  const int own = ::dirfd(dir);
  std::int64_t n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (std::atoi(entry->d_name) == own) continue;  // the listing's own descriptor
    ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace

std::string Scrape(std::span<const std::string_view> routes) {
  std::string out;
  out.reserve(16 << 10);
  Global().Render(out, routes);
  Writer w(out);
  w.Family("korvane_build_info", "gauge", "Version and source revision of this binary; always 1.");
  const Label build[] = {{"version", BuildVersion()}, {"revision", BuildRevision()}};
  w.Sample("korvane_build_info", build, std::int64_t{1});
  static const double started = processStartTime();
  if (started >= 0) {
    w.Family("process_start_time_seconds", "gauge",
             "Start time of the process since the Unix epoch in seconds.");
    w.Sample("process_start_time_seconds", {}, started);
  }
  w.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  w.Sample("process_resident_memory_bytes", {}, residentBytes());
  w.Family("process_open_fds", "gauge", "Number of open file descriptors.");
  w.Sample("process_open_fds", {}, openFds());
  return out;
}

}  // namespace korvane::metrics
