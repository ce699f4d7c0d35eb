/*
 * Delivers pending notifications with two threads. The loop thread does the store work: each round
 * it records finished attempts, updates the queue counts, claims due deliveries and then sleeps
 * until something finishes or the poll time passes. Each claimed delivery becomes a coroutine on
 * the io thread, which hands its outcome back through finished_, guarded by mu_. A subscription
 * stays in busy_ from its claim until its outcome is recorded. busy_ has no lock: it belongs to
 * the loop thread, and to Stop once that thread has been joined.
 */
#include "internal/notify/dispatcher.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <random>
#include <utility>

#include "internal/db/hook_secrets.h"
#include "internal/logging/log.h"
#include "internal/metrics/hooks.h"

namespace korvane::notify {
namespace {

namespace net = boost::asio;

// Wall-clock time, because these values go into the store and must keep their meaning after a
// restart and for other instances; a steady clock has no shared starting point.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double jitter() {
  // One engine per thread, so drawing a number needs no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

std::chrono::milliseconds RetryDelay(std::chrono::milliseconds base, std::int64_t attempts,
                                     double jitter01) {
  const std::int64_t cap = base.count() * 360;
  std::int64_t wait = base.count();
  // Stops doubling at the cap, so a large attempt count cannot overflow. With a base of 10 s, 3
  // attempts give 40 s, and a jitter of 0.5 takes off 10 s, leaving 30 s; from 10 attempts on the
  // wait before jitter is 3,600 s.
  for (std::int64_t i = 1; i < attempts && wait < cap; ++i) wait *= 2;
  wait = std::min(wait, cap);
  const auto off = static_cast<std::int64_t>(static_cast<double>(wait) / 2 * jitter01);
  return std::chrono::milliseconds(wait - off);
}

Dispatcher::Dispatcher(db::NotificationStore& store, DispatcherOptions options)
    : store_(store), options_(std::move(options)) {}

Dispatcher::~Dispatcher() { Stop(); }

model::Status Dispatcher::Start() {
  // Made before either thread, so a failure here returns with nothing running.
  model::Result<std::unique_ptr<net::ssl::context>> tls = NewTLSContext();
  if (!tls) return std::unexpected(tls.error());
  tls_ = std::move(*tls);
  io_ = std::make_unique<net::io_context>(1);
  io_thread_ = std::thread([this] {
    // Without this guard run() would return as soon as no delivery was in flight, and later ones
    // would never be sent.
    auto work = net::make_work_guard(*io_);
    io_->run();
  });
  loop_thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  return {};
}

void Dispatcher::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // The loop goes first: once it is joined nothing new is claimed or spawned, and io_ can be
  // stopped and destroyed without the loop still using it.
  if (loop_thread_.joinable()) {
    loop_thread_.request_stop();
    loop_thread_.join();
  }
  if (io_) {
    io_->stop();  // deliveries in flight are dropped with their coroutines, still pending
    if (io_thread_.joinable()) io_thread_.join();
    // Destroys the suspended coroutines, so it must follow the join of the thread that runs them.
    io_.reset();
  }
  // Outcomes are recorded while this instance still holds its leases; released first, a delivery
  // already made could be claimed and sent again elsewhere.
  recordFinished();
  if (model::Status s = store_.Release(options_.instance); !s) {
    logging::Logf("notifications: {}", s.error().message);
  }
}

void Dispatcher::loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    recordFinished();
    countQueues();
    claimDue();
    std::unique_lock lock(mu_);
    // Wakes early for a finished delivery or a stop request, otherwise after the poll time.
    wake_.wait_for(lock, stop, options_.poll, [this] { return !finished_.empty(); });
  }
}

void Dispatcher::recordFinished() {
  std::vector<Finished> done;
  {
    std::lock_guard lock(mu_);
    // Takes the whole batch in one swap, so the slow store calls below run without the lock and do
    // not hold up the io thread.
    done.swap(finished_);
  }
  std::vector<Finished> unrecorded;
  for (Finished& f : done) {
    const db::Attempt attempt = attemptOf(f);
    model::Result<bool> recorded = store_.Record(f.due.delivery.id, options_.instance, attempt);
    if (!recorded) {
      // The store is unreachable: kept, and recorded once it is back.
      logging::Logf("notifications: {}", recorded.error().message);
      // The subscription also stays in busy_, which marks it as taken until this outcome is
      // stored.
      unrecorded.push_back(std::move(f));
      continue;
    }
    // Done even when another instance has taken over, since nothing of this subscription is in
    // flight here any more.
    busy_.erase(f.due.delivery.subscription_id);
    if (!*recorded) continue;  // another instance took it over after the lease ran out
    if (attempt.state == db::kDeliveryDelivered) {
      metrics::OnNotification(metrics::NotifyOutcome::kDelivered);
    } else if (attempt.state == db::kDeliveryFailed) {
      metrics::OnNotification(metrics::NotifyOutcome::kFailed);
      logging::Logf("notification {} to {} given up after {} attempts: {}",
                    f.due.delivery.delivery_id, f.due.subscription.url, f.due.delivery.attempts + 1,
                    attempt.answer.value_or(""));
    } else {
      metrics::OnNotification(metrics::NotifyOutcome::kRetried);
    }
  }
  if (!unrecorded.empty()) {
    std::lock_guard lock(mu_);
    for (Finished& f : unrecorded) finished_.push_back(std::move(f));
  }
}

db::Attempt Dispatcher::attemptOf(const Finished& f) {
  db::Attempt a{.at = f.at, .answer = f.answer.text};
  if (f.answer.status) a.status_code = *f.answer.status;
  if (f.answer.status && *f.answer.status >= 200 && *f.answer.status < 300) {
    a.state = std::string(db::kDeliveryDelivered);
    return a;
  }
  const std::chrono::milliseconds wait =
      RetryDelay(options_.retry_base, f.due.delivery.attempts + 1, jitter());
  // With the default base this is 10,000 ms * 8,640, or 24 h after the event. The next attempt's
  // time is compared, not the present: at 23 h 30 min with a wait of 45 min the delivery fails now
  // instead of waiting for a try that comes too late.
  const std::int64_t give_up = f.due.delivery.written_at + options_.retry_base.count() * 8640;
  a.state = std::string(f.at + wait.count() > give_up ? db::kDeliveryFailed : db::kDeliveryPending);
  a.next_attempt_at = f.at + wait.count();
  return a;
}

void Dispatcher::countQueues() {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_count_) return;
  // Set before the query, so a failing store is also asked, and logged, at most about once a
  // second.
  next_count_ = now + std::chrono::seconds(1);
  model::Result<std::vector<std::pair<std::int64_t, std::int64_t>>> counts = store_.PendingCounts();
  if (!counts) {
    logging::Logf("notifications: {}", counts.error().message);
    return;
  }
  std::int64_t total = 0;
  for (const auto& [subscription, count] : *counts) {
    std::int64_t kept = count;
    if (count > db::kMaxPendingDeliveries) {
      // The one exception to at least once: a receiver this far behind loses its oldest.
      model::Result<std::int64_t> dropped =
          store_.DropOldest(subscription, db::kMaxPendingDeliveries);
      if (dropped) {
        // The gauge counts what remains. If dropping fails, the full count is reported and the
        // next count tries again.
        kept -= *dropped;
        metrics::OnNotification(metrics::NotifyOutcome::kDropped,
                                static_cast<std::uint64_t>(*dropped));
        logging::Logf("notifications: dropped the {} oldest pending deliveries of subscription {}",
                      *dropped, subscription);
      }
    }
    total += kept;
  }
  metrics::OnNotificationsPending(total);
}

void Dispatcher::claimDue() {
  // The inner min keeps the unsigned subtraction from wrapping below zero. With a limit of 256 and
  // 250 busy subscriptions, up to 6 deliveries are claimed.
  const std::size_t room = options_.max_in_flight - std::min(options_.max_in_flight, busy_.size());
  if (room == 0) return;
  const std::vector<std::int64_t> busy(busy_.begin(), busy_.end());
  model::Result<std::vector<db::DueDelivery>> due = store_.Claim(
      options_.instance, static_cast<std::int64_t>(room), options_.lease.count(), nowMs(), busy);
  if (!due) {
    logging::Logf("notifications: {}", due.error().message);
    return;
  }
  for (db::DueDelivery& d : *due) {
    // One entry stands for one delivery in flight, which is why the size of busy_ can measure the
    // room left.
    busy_.insert(d.delivery.subscription_id);
    send(std::move(d));
  }
}

std::optional<std::string> Dispatcher::secretOf(const db::Subscription& s) const {
  // A subscription without a repository is server-wide and uses the server's secret; otherwise the
  // stored one is opened with the repository's id.
  if (!s.repo_id) return options_.server_secret;
  model::Result<std::string> opened =
      db::OpenHookSecret(s.secret, options_.sealing_key, *s.repo_id);
  if (!opened) return std::nullopt;
  return *opened;
}

void Dispatcher::send(db::DueDelivery due) {
  Post post;
  model::Result<Target> target = ParseTarget(due.subscription.url);
  std::optional<std::string> secret = secretOf(due.subscription);
  // Takes the same path as a failed attempt: without a status it is retried with growing waits and
  // given up at the same limit. No wake-up is needed, because this runs on the loop thread, which
  // checks finished_ before it sleeps.
  if (!target || !secret) {
    Finished f{.due = std::move(due), .at = nowMs()};
    f.answer.text = !target ? target.error().message : "the subscription's secret cannot be opened";
    std::lock_guard lock(mu_);
    finished_.push_back(std::move(f));
    return;
  }
  post.target = std::move(*target);
  // Built while `due` is still whole, as it is moved into the coroutine below. The signature
  // covers exactly these bytes, so the body must not change after it.
  post.body = Body(due.delivery, due.subscription.format, options_.public_url);
  post.headers = {{"X-Korvane-Event", due.delivery.event},
                  {"X-Korvane-Delivery", due.delivery.delivery_id},
                  {"X-Korvane-Signature-256", Signature(*secret, post.body)}};
  const ClientOptions client{.timeout = options_.timeout,
                             .allow_private_hosts = options_.allow_private_hosts,
                             .tls = tls_.get()};
  // co_spawn keeps the lambda alive until its coroutine ends, so the captures stay valid across
  // the wait. The captured `this` and TLS pointer hold because Stop destroys io_ before the
  // members go.
  net::co_spawn(
      *io_,
      [this, due = std::move(due), post = std::move(post),
       client]() mutable -> net::awaitable<void> {
        Answer answer = co_await Send(std::move(post), client);
        {
          // Locked only after the await, so the mutex is never held while the coroutine is
          // suspended; the scope ends before the notify, so the woken thread can take it at once.
          std::lock_guard lock(mu_);
          finished_.push_back({.due = std::move(due), .answer = std::move(answer), .at = nowMs()});
        }
        wake_.notify_one();
      },
      net::detached);
}

}  // namespace korvane::notify
