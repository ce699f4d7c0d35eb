#pragma once

// The service's own measurements and their text exposition (the Prometheus text format,
// version 0.0.4). Updates are relaxed atomic operations on cells made once, so a request,
// a job or a publication never takes a lock for its metric; a scrape reads every cell.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::metrics {

// ---- exposition -------------------------------------------------------------------------

// A label value with "\" , "\"" and line feed escaped.
[[nodiscard]] std::string EscapeLabelValue(std::string_view value);
// A HELP text with "\" and line feed escaped.
[[nodiscard]] std::string EscapeHelp(std::string_view text);
// A sample value as the format's parsers read it: "+Inf", "-Inf", "NaN", or the shortest
// decimal that reads back as the same double ("0.005", "1e-07", "3").
[[nodiscard]] std::string FormatValue(double value);

struct Label {
  std::string_view name;
  std::string_view value;
};

// A histogram's state at one moment: cumulative bucket counts, one per bound, then the +Inf
// bucket (which is the count).
struct HistogramSnapshot {
  std::span<const double> bounds{};
  std::vector<std::uint64_t> cumulative{};  // bounds.size() + 1 entries
  double sum = 0;
  [[nodiscard]] std::uint64_t Count() const { return cumulative.empty() ? 0 : cumulative.back(); }
};

// Appends families and samples to a text. A family's samples follow its Family call.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  // "# HELP <name> <help>" and "# TYPE <name> <type>".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, std::span<const Label> labels, double value);
  void Sample(std::string_view name, std::span<const Label> labels, std::uint64_t value);
  void Sample(std::string_view name, std::span<const Label> labels, std::int64_t value);
  // <name>_bucket{...,le="..."} for every bound and +Inf, then <name>_sum and <name>_count.
  void Histogram(std::string_view name, std::span<const Label> labels,
                 const HistogramSnapshot& snapshot);

 private:
  void series(std::string_view name, std::span<const Label> labels, std::string_view le = {});
  std::string& out_;
};

// ---- instruments ------------------------------------------------------------------------

class Counter {
 public:
  void Inc(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t Value() const noexcept {
    return value_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void Add(std::int64_t n) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  void Set(std::int64_t n) noexcept { value_.store(n, std::memory_order_relaxed); }
  [[nodiscard]] std::int64_t Value() const noexcept {
    return value_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Fixed buckets: upper bounds, ascending and finite; an observation lands in the first
// bucket whose bound it does not exceed, or in +Inf.
class Histogram {
 public:
  explicit Histogram(std::span<const double> bounds);
  void Observe(double value) noexcept;
  // Adds this histogram's counts into `into`, whose bounds must be the same.
  void AddTo(HistogramSnapshot& into) const;
  [[nodiscard]] HistogramSnapshot Read() const;

 private:
  std::span<const double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // bounds_.size() + 1, not cumulative
  std::atomic<double> sum_{0};
};

// Bucket bounds, in seconds or items.
inline constexpr std::array<double, 12> kRequestSeconds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 5};
inline constexpr std::array<double, 10> kDeploySeconds = {1,   5,   10,  30,   60,
                                                          120, 300, 600, 1200, 3600};
inline constexpr std::array<double, 11> kCommitSeconds = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.1, 0.5, 5};
inline constexpr std::array<double, 9> kGroupSizes = {1, 2, 4, 8, 16, 32, 64, 128, 256};
inline constexpr std::array<double, 13> kStepSeconds = {0.1, 0.25, 0.5, 1,   2.5, 5,   10,
                                                        30,  60,   120, 300, 600, 1800};

// ---- what the service measures ------------------------------------------------------------

// Request methods with a series of their own; any other method counts as "other".
inline constexpr std::array<std::string_view, 10> kMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "CONNECT", "TRACE", "other"};
[[nodiscard]] std::size_t MethodSlot(std::string_view method) noexcept;

// Status codes with a cell of their own (the registered ones); any other code counts as
// code="other".
inline constexpr std::array<unsigned, 42> kCodes = {
    100, 101, 200, 201, 202, 203, 204, 205, 206, 300, 301, 302, 303, 304,
    307, 308, 400, 401, 403, 404, 405, 406, 408, 409, 410, 411, 412, 413,
    414, 415, 416, 417, 421, 422, 426, 428, 429, 431, 500, 501, 502, 503};
inline constexpr std::size_t kCodeSlots = kCodes.size() + 1;
[[nodiscard]] std::size_t CodeSlot(unsigned status) noexcept;

// Routes the request metrics can tell apart: the endpoint table's distinct patterns, then
// "other" (kept last). The endpoint table checks at compile time that its patterns fit.
inline constexpr std::size_t kMaxRoutes = 40;

enum class Outcome : std::uint8_t {
  kSucceeded,
  kCloneFailed,
  kBuildFailed,
  kPushFailed,
  kApplyFailed,
  kSkipped,
  kCancelled,
};
inline constexpr std::array<std::string_view, 7> kOutcomes = {
    "succeeded",    "clone_failed", "build_failed", "push_failed",
    "apply_failed", "skipped",      "cancelled"};

// The job steps whose durations are measured, by their names in the step lists; other steps
// are not.
inline constexpr std::array<std::string_view, 4> kSteps = {"clone", "build", "push", "apply"};
// The slot of a step's name in kSteps, or kSteps.size() for any other step.
[[nodiscard]] std::size_t StepSlot(std::string_view step) noexcept;

// Store operations whose failures are counted: a statement read on a pooled connection (on
// PostgreSQL also the job claims, which run there), and one of the write path.
enum class StoreOperation : std::uint8_t { kRead, kWrite };
inline constexpr std::array<std::string_view, 2> kStoreOperations = {"read", "write"};

// Outcomes of a notification delivery attempt.
enum class NotifyOutcome : std::uint8_t { kDelivered, kRetried, kFailed, kDropped };
inline constexpr std::array<std::string_view, 4> kNotifyOutcomes = {"delivered", "retried",
                                                                    "failed", "dropped"};

// The process-wide set of cells. Request cells are sharded: each thread updates the shard
// it was given first, so that I/O threads serving the same route do not contend for one
// cache line; a scrape adds the shards up.
class Registry {
 public:
  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void Request(std::size_t route, std::size_t method_slot, unsigned status,
               double seconds) noexcept;

  Counter& Deployments(Outcome outcome) { return deployments_[static_cast<std::size_t>(outcome)]; }
  Histogram deployment_seconds{kDeploySeconds};
  // From the request that made the record wait (registration, push hook, redeploy, retry) to
  // "deployed".
  Histogram time_to_deployed_seconds{kDeploySeconds};
  Histogram& StepSeconds(std::size_t slot) { return *step_seconds_[slot]; }
  Gauge deployments_in_progress;
  Gauge job_queue_length;
  Gauge job_queue_capacity;
  Gauge workers;
  Gauge event_stream_clients;
  Counter events_published;
  Counter events_dropped;
  Histogram db_commit_seconds{kCommitSeconds};
  Histogram db_group_size{kGroupSizes};
  Counter& StoreErrors(StoreOperation op) { return store_errors_[static_cast<std::size_t>(op)]; }
  Counter& Notifications(NotifyOutcome o) { return notifications_[static_cast<std::size_t>(o)]; }
  Gauge notifications_pending;  // as last counted

  // The repository counts by status, as last read from the store.
  void SetRepoCounts(std::vector<std::pair<std::string, std::int64_t>> counts);
  [[nodiscard]] std::vector<std::pair<std::string, std::int64_t>> RepoCounts() const;
  [[nodiscard]] bool RepoCountsKnown() const;

  // Appends every family. `routes` names the route indexes given to Request, "other" last.
  void Render(std::string& out, std::span<const std::string_view> routes) const;

 private:
  static constexpr std::size_t kShards = 8;
  struct alignas(64) Shard {
    Shard();
    std::array<Counter, kMaxRoutes * kMethods.size() * kCodeSlots> requests{};
    std::vector<std::unique_ptr<Histogram>> seconds;  // one per route
  };
  [[nodiscard]] Shard& shard() noexcept;

  std::unique_ptr<Shard[]> shards_;
  std::atomic<std::size_t> next_shard_{0};
  std::array<Counter, kOutcomes.size()> deployments_{};
  std::array<std::unique_ptr<Histogram>, kSteps.size()> step_seconds_{};
  std::array<Counter, kStoreOperations.size()> store_errors_{};
  std::array<Counter, kNotifyOutcomes.size()> notifications_{};
  mutable std::mutex repos_mu_;
  std::vector<std::pair<std::string, std::int64_t>> repos_;  // guarded by repos_mu_
  bool repos_known_ = false;                                 // guarded by repos_mu_
};

// The registry the service's hooks update.
[[nodiscard]] Registry& Global();

// The text of /metrics: the registry's families, then the build and process metrics.
[[nodiscard]] std::string Scrape(std::span<const std::string_view> routes);

// Version and revision the binary was built from ("unknown" when not known).
[[nodiscard]] std::string_view BuildVersion();
[[nodiscard]] std::string_view BuildRevision();

}  // namespace korvane::metrics
