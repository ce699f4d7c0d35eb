#pragma once

// The deliverer: takes the outbox's due deliveries (the oldest pending one of each
// subscription, held with a lease where instances share the database), sends each on its own
// coroutine, and records the outcome: 2xx delivered; anything else, or no answer within the
// time limit, tried again after a wait that doubles from the base with jitter (at most 360
// times the base apart, 1 h for the default 10 s), given up 8,640 times the base (24 h) after
// the event. One subscription's deliveries go out one after another, in order; a slow or dead
// receiver holds up only its own. Store work runs on the dispatcher's own thread, the sending
// on another, never on a request or job thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/store.h"
#include "internal/notify/client.h"

namespace boost::asio {
class io_context;
}

namespace korvane::notify {

struct DispatcherOptions {
  std::string instance{};                        // the name on its leases
  std::chrono::milliseconds retry_base{10'000};  // NOTIFY_RETRY_MS
  std::chrono::milliseconds lease{30'000};       // LEASE_TIMEOUT
  std::chrono::milliseconds timeout{10'000};     // one attempt
  std::chrono::milliseconds poll{100};           // at most between looks at the outbox
  bool allow_private_hosts = true;               // ALLOW_PRIVATE_HOSTS
  std::string public_url{};                      // PUBLIC_URL; empty: dashboard_url null
  std::string server_secret{};                   // NOTIFY_SECRET, signs server-wide ones
  std::string sealing_key{};                     // HOOK_SECRETS_KEY, opens stored secrets
  std::size_t max_in_flight = 256;               // deliveries sent at once at most
};

// The wait before attempt `attempts` + 1 after `attempts` failed ones: base * 2^(attempts-1),
// at most 360 * base, then a random part of its second half taken off (jitter).
[[nodiscard]] std::chrono::milliseconds RetryDelay(std::chrono::milliseconds base,
                                                   std::int64_t attempts, double jitter01);

class Dispatcher {
 public:
  Dispatcher(db::NotificationStore& store, DispatcherOptions options);
  ~Dispatcher();  // Stop
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Starts both threads. Error: the TLS context could not be made.
  [[nodiscard]] model::Status Start();
  // Ends the sending at once (deliveries in flight stay pending, to be sent again), records
  // what finished, gives the leases up and joins both threads. Idempotent.
  void Stop();

 private:
  struct Finished {
    db::DueDelivery due{};
    Answer answer{};
    std::int64_t at = 0;
  };

  void loop(std::stop_token stop);
  void recordFinished();
  void countQueues();
  void claimDue();
  void send(db::DueDelivery due);
  [[nodiscard]] db::Attempt attemptOf(const Finished& f);
  [[nodiscard]] std::optional<std::string> secretOf(const db::Subscription& s) const;

  db::NotificationStore& store_;
  const DispatcherOptions options_;
  std::unique_ptr<boost::asio::ssl::context> tls_;

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::vector<Finished> finished_;  // guarded by mu_

  // The dispatcher thread's own.
  std::set<std::int64_t> busy_;  // subscriptions with a delivery in flight or unrecorded
  std::chrono::steady_clock::time_point next_count_{};

  std::unique_ptr<boost::asio::io_context> io_;
  std::thread io_thread_;
  std::jthread loop_thread_;
  bool stopped_ = false;
};

}  // namespace korvane::notify
