#pragma once

// The keys that seal the apps' secret variables (SECRETS_KEY_FILE): AES-256-GCM with a new
// random nonce per value, bound to the repository id and the variable's name, so a stored
// value moved to another row does not open. With several keys the first seals, every one
// opens.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/error.h"

namespace korvane::appenv {

// The setting whose file holds the keys.
inline constexpr std::string_view kKeyFileSetting = "SECRETS_KEY_FILE";

// One key: 32 bytes, and the short id stored in front of what it sealed.
struct Key {
  std::array<unsigned char, 32> bytes{};
  std::string id{};  // 8 hex digits of the key's SHA-256
};

// Immutable once made; thread-safe to read.
class Keyring {
 public:
  Keyring() = default;
  // The keys of a key file's text: one key a line, 64 hex digits (either case); blank lines
  // and lines starting with "#" are skipped. Errors name `origin` and the line:
  // "<origin> line 3: a key is 64 hex digits", "<origin> holds no key".
  [[nodiscard]] static model::Result<Keyring> Parse(std::string_view text, std::string_view origin);
  // Parse of the file at `path`; "<setting> <path>: <system error>" when it cannot be read.
  [[nodiscard]] static model::Result<Keyring> Read(const std::string& path,
                                                   std::string_view setting = kKeyFileSetting);

  [[nodiscard]] bool Empty() const { return keys_.empty(); }
  // The id of the key that seals; empty when there is none.
  [[nodiscard]] std::string_view SealingId() const;

  // The stored form of `value` for variable `name` of repository `repo_id`:
  // "v1:<key id>:<hex of nonce, ciphertext, tag>" under the first key. Fails without a key.
  [[nodiscard]] model::Result<std::string> Seal(std::int64_t repo_id, std::string_view name,
                                                std::string_view value) const;
  // The value of a stored form. Error "secret NAME cannot be decrypted" when no key of the
  // ring is the one it names, or the text was changed or belongs to another row.
  [[nodiscard]] model::Result<std::string> Open(std::int64_t repo_id, std::string_view name,
                                                std::string_view stored) const;
  // Whether a key of the ring has the id that `stored` names.
  [[nodiscard]] bool Holds(std::string_view stored) const;

 private:
  [[nodiscard]] const Key* find(std::string_view id) const;
  std::vector<Key> keys_;
};

// The key id a stored form names; empty when it is not one.
[[nodiscard]] std::string_view StoredKeyId(std::string_view stored);
// The length of the value inside a stored form (what it sealed), without opening it.
[[nodiscard]] std::size_t SealedSize(std::string_view stored);

// Where the keys come from.
struct KeySettings {
  std::string key_file{};  // SECRETS_KEY_FILE; empty: unset
  // Where a key file is made when the setting is unset and the first secret is stored
  // (beside the SQLite database); empty: none is made (a shared database: every instance
  // needs the same key, so the setting is required).
  std::string made_file{};
};

// The service's keys: read at start, and made once when the first secret is stored without
// a key file. Thread-safe.
class SecretKeys {
 public:
  // Reads `settings.key_file` when set, else `settings.made_file` when that exists. Errors as
  // Keyring::Read, naming SECRETS_KEY_FILE.
  [[nodiscard]] static model::Result<std::unique_ptr<SecretKeys>> Load(KeySettings settings);
  explicit SecretKeys(KeySettings settings, Keyring ring = {});

  // The keys as they are now (maybe none).
  [[nodiscard]] std::shared_ptr<const Keyring> Current() const;
  // The keys to seal with. Without any, the key file is made (a new random key, mode 0600,
  // never replacing a file that exists; its path logged once) where the settings allow;
  // else the error "SECRETS_KEY_FILE must be set to store secrets" of the kind kInvalidInput.
  [[nodiscard]] model::Result<std::shared_ptr<const Keyring>> ForSealing();

 private:
  const KeySettings settings_;
  mutable std::mutex mu_;
  std::shared_ptr<const Keyring> ring_;  // guarded by mu_
};

}  // namespace korvane::appenv
