#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/db/sqlite.h"
#include "internal/model/error.h"

namespace korvane::db {

// How long a push webhook's delivery id is remembered, and how many per repository at most
// (the oldest go first beyond that).
inline constexpr std::chrono::hours kDeliveryMemory{24};
inline constexpr std::int64_t kDeliveriesKept = 1000;

// The gateway to the tables hook_secrets (one push-webhook secret per repository) and
// hook_deliveries (the delivery ids seen lately). Thread-safe. Errors:
// "failed to <operation> hook secret: <cause>" and "failed to <operation> hook delivery:
// <cause>".
//
// A secret is 32 random bytes in hex (the text a Git host is given). With a sealing key it is
// stored sealed (AES-256-GCM under the key's SHA-256, bound to the repository id), so the
// table alone does not give it away; without one it is stored as is. A secret stored as is
// stays readable once a key is set; a sealed one needs the key it was sealed under.
class HookStore {
 public:
  // `kept`: delivery ids kept per repository (kDeliveriesKept; tests give fewer).
  explicit HookStore(Database& db, std::int64_t kept = kDeliveriesKept) : db_(&db), kept_(kept) {}

  // The repository's secret; nothing when it has none.
  [[nodiscard]] model::Result<std::optional<std::string>> Secret(std::int64_t repo_id,
                                                                 std::string_view key) const;
  // The repository's secret, made and stored first when it has none. Callers on several
  // instances at once all get the one that was stored first.
  [[nodiscard]] model::Result<std::string> SecretOrNew(std::int64_t repo_id,
                                                       std::string_view key) const;
  // Replaces the repository's secret with a new one and returns it.
  [[nodiscard]] model::Result<std::string> Rotate(std::int64_t repo_id, std::string_view key) const;

  // Remembers `delivery` for the repository at `now` (seconds since the epoch); false when it
  // was seen there within kDeliveryMemory. Forgets ids older than that, and a repository's
  // oldest beyond the `kept` newest. Ids are kept as their SHA-256, whatever their length.
  [[nodiscard]] model::Result<bool> FirstDelivery(std::int64_t repo_id, std::string_view delivery,
                                                  std::int64_t now) const;
  // Forgets `delivery` for the repository (a delivery that could not be carried out).
  [[nodiscard]] model::Status ForgetDelivery(std::int64_t repo_id, std::string_view delivery) const;

 private:
  Database* db_;
  std::int64_t kept_;
};

// 32 random bytes in lower-case hex; an error when the system has no randomness to give.
[[nodiscard]] model::Result<std::string> NewHookSecret();
// The stored form of `secret` for the repository: "sealed:" and hex of nonce, ciphertext and
// tag under `key`, or `secret` itself when `key` is empty.
[[nodiscard]] model::Result<std::string> SealHookSecret(std::string_view secret,
                                                        std::string_view key, std::int64_t repo_id);
// The secret of a stored form; an error when it is sealed and `key` is empty or not the one
// it was sealed under (or the text was changed).
[[nodiscard]] model::Result<std::string> OpenHookSecret(std::string_view stored,
                                                        std::string_view key, std::int64_t repo_id);
// The stored key of a delivery id: its SHA-256 in hex.
[[nodiscard]] std::string DeliveryKey(std::string_view delivery);

}  // namespace korvane::db
