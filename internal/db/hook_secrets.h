#pragma once

// The push webhooks' secrets and delivery ids, above either backend: the sealing of a secret
// and the HookStore that both backends' bodies share, each giving only its row operations.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/db/store.h"
#include "internal/model/error.h"

namespace korvane::db {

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

// HookStore's sealing and error texts over a backend's rows; `kept`: delivery ids kept per
// repository. The row operations report the backend's errors unwrapped.
class SealingHookStore : public HookStore {
 public:
  explicit SealingHookStore(std::int64_t kept) : kept_(kept) {}

  model::Result<std::optional<std::string>> Secret(std::int64_t repo_id,
                                                   std::string_view key) const final;
  model::Result<std::string> SecretOrNew(std::int64_t repo_id, std::string_view key) const final;
  model::Result<std::string> Rotate(std::int64_t repo_id, std::string_view key) const final;
  model::Result<bool> FirstDelivery(std::int64_t repo_id, std::string_view delivery,
                                    std::int64_t now) const final;
  model::Status ForgetDelivery(std::int64_t repo_id, std::string_view delivery) const final;

 protected:
  // The stored form of the repository's secret; nothing when it has none.
  [[nodiscard]] virtual model::Result<std::optional<std::string>> readSecret(
      std::int64_t repo_id) const = 0;
  // Stores `stored` unless the repository has a secret already.
  [[nodiscard]] virtual model::Status insertSecret(std::int64_t repo_id, std::string_view stored,
                                                   std::string_view created_at) const = 0;
  // Stores `stored` in place of the repository's secret.
  [[nodiscard]] virtual model::Status replaceSecret(std::int64_t repo_id, std::string_view stored,
                                                    std::string_view created_at) const = 0;
  // Forgets every delivery seen before `oldest`, then remembers `key` at `now`: false when it
  // was there already; else the repository's oldest beyond the `kept` newest are forgotten.
  [[nodiscard]] virtual model::Result<bool> recordDelivery(std::int64_t repo_id,
                                                           std::string_view key, std::int64_t now,
                                                           std::int64_t oldest,
                                                           std::int64_t kept) const = 0;
  [[nodiscard]] virtual model::Status forgetDelivery(std::int64_t repo_id,
                                                     std::string_view key) const = 0;

 private:
  std::int64_t kept_;
};

}  // namespace korvane::db
