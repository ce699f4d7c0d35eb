#pragma once

// The apps' variables above the store: opened for a deployment, and the secrets' check and
// re-sealing at start.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/appenv/keyring.h"
#include "internal/db/store.h"
#include "internal/model/error.h"

namespace korvane::appenv {

// A variable with its value in the clear, for the cluster's Secret only.
struct Variable {
  std::string name{};
  std::string value{};
  bool secret = false;
};

// The repository's variables, secrets opened, in byte order of their names. Errors: the
// store's, or "secret NAME cannot be decrypted" for the first secret that does not open:
// a deployment never goes out without one of its values.
[[nodiscard]] model::Result<std::vector<Variable>> OpenVariables(const db::EnvStore& store,
                                                                 const Keyring& keys,
                                                                 std::int64_t repo_id);

// The texts that never appear in a deployment's output lines: each secret value of at
// least kMinMaskedBytes, each of its lines of that length (an output line holds no line
// feed), and the base64 form the Secret manifest carries.
[[nodiscard]] std::vector<std::string> MaskedTexts(const std::vector<Variable>& variables);

// What the start found of the stored secrets.
struct StartCheck {
  std::size_t secrets = 0;     // secret variables stored
  std::size_t resealed = 0;    // re-sealed under the first key (they were under another)
  std::size_t unreadable = 0;  // under a key of the ring, but they do not open (changed rows)
};

// Before the service takes requests: every stored secret must be sealed under a key of
// `keys`, and those under another than the first are re-sealed under it. Errors, which stop
// the start: "SECRETS_KEY_FILE is not set, and N secret variable(s) are stored encrypted",
// "SECRETS_KEY_FILE holds none of the keys N stored secret variable(s) are sealed under",
// and the store's. A secret under a known key that does not open is left as it is (its app's
// deployments fail with "secret NAME cannot be decrypted") and counted.
[[nodiscard]] model::Result<StartCheck> CheckAndReseal(const db::EnvStore& store,
                                                       const Keyring& keys);

}  // namespace korvane::appenv
