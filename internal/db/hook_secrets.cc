#include "internal/db/hook_secrets.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <memory>
#include <variant>
#include <vector>

#include "internal/base/hex.h"
#include "internal/model/time.h"

namespace korvane::db {

using model::Error;
using model::Result;
using model::Status;

namespace {

constexpr std::string_view kSealedPrefix = "sealed:";
constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

std::unexpected<Error> fail(std::string_view operation, const Error& cause) {
  return std::unexpected(Error::Wrap(fmt::format("failed to {} hook secret", operation), cause));
}

std::unexpected<Error> failDelivery(std::string_view operation, const Error& cause) {
  return std::unexpected(Error::Wrap(fmt::format("failed to {} hook delivery", operation), cause));
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

// What a sealed secret is bound to: a row copied to another repository does not open.
std::string associated(std::int64_t repo_id) { return fmt::format("hook secret {}", repo_id); }

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// The stored form of a new secret, and the secret itself.
struct Fresh {
  std::string secret;
  std::string stored;
};

Result<Fresh> fresh(std::string_view key, std::int64_t repo_id) {
  Result<std::string> secret = NewHookSecret();
  if (!secret) return std::unexpected(secret.error());
  Result<std::string> stored = SealHookSecret(*secret, key, repo_id);
  if (!stored) return std::unexpected(stored.error());
  return Fresh{std::move(*secret), std::move(*stored)};
}

}  // namespace

Result<std::string> NewHookSecret() {
  std::array<unsigned char, kSecretBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return model::Fail("no random bytes for a hook secret");
  }
  return base::HexEncode(bytes);
}

Result<std::string> SealHookSecret(std::string_view secret, std::string_view key,
                                   std::int64_t repo_id) {
  if (key.empty()) return std::string(secret);
  const auto aes_key = sha256(key);
  std::array<unsigned char, kNonceBytes> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return model::Fail("no random bytes to seal a hook secret");
  }
  const std::string aad = associated(repo_id);
  std::vector<unsigned char> out(kNonceBytes + secret.size() + kTagBytes);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int total = 0;
  const bool ok =
      ctx != nullptr &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, aes_key.data(), nonce.data()) ==
          1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceBytes, &len,
                        reinterpret_cast<const unsigned char*>(secret.data()),
                        static_cast<int>(secret.size())) == 1 &&
      (total = len, EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceBytes + total, &len) == 1) &&
      (total += len, static_cast<std::size_t>(total) == secret.size()) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out.data() + kNonceBytes + secret.size()) == 1;
  if (!ok) return model::Fail("cannot seal a hook secret (OpenSSL failed)");
  return std::string(kSealedPrefix) + base::HexEncode(out);
}

Result<std::string> OpenHookSecret(std::string_view stored, std::string_view key,
                                   std::int64_t repo_id) {
  if (!stored.starts_with(kSealedPrefix)) return std::string(stored);
  std::optional<std::vector<unsigned char>> raw;
  if (std::optional<std::string> text = base::HexDecode(stored.substr(kSealedPrefix.size()))) {
    raw.emplace(text->begin(), text->end());
  }
  if (key.empty()) {
    return model::Fail("the secret is sealed and HOOK_SECRETS_KEY is not set");
  }
  if (!raw || raw->size() < kNonceBytes + kTagBytes) {
    return model::Fail("the sealed secret is malformed");
  }
  const auto aes_key = sha256(key);
  const std::string aad = associated(repo_id);
  const std::size_t size = raw->size() - kNonceBytes - kTagBytes;
  std::vector<unsigned char> tag(raw->end() - kTagBytes, raw->end());
  std::string out(size, '\0');
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  const bool ok =
      ctx != nullptr &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, aes_key.data(), raw->data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        raw->data() + kNonceBytes, static_cast<int>(size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
  if (!ok) {
    return model::Fail("the sealed secret does not open under HOOK_SECRETS_KEY (another key?)");
  }
  return out;
}

std::string DeliveryKey(std::string_view delivery) {
  const auto digest = sha256(delivery);
  return base::HexEncode(digest);
}

Result<std::optional<std::string>> SealingHookStore::Secret(std::int64_t repo_id,
                                                            std::string_view key) const {
  Result<std::optional<std::string>> stored = readSecret(repo_id);
  if (!stored) return fail("read", stored.error());
  if (!stored->has_value()) return std::optional<std::string>{};
  Result<std::string> secret = OpenHookSecret(**stored, key, repo_id);
  if (!secret) return fail("read", secret.error());
  return std::optional<std::string>(std::move(*secret));
}

Result<std::string> SealingHookStore::SecretOrNew(std::int64_t repo_id,
                                                  std::string_view key) const {
  Result<std::optional<std::string>> have = Secret(repo_id, key);
  if (!have) return std::unexpected(have.error());
  if (have->has_value()) return std::move(**have);
  Result<Fresh> made = fresh(key, repo_id);
  if (!made) return fail("create", made.error());
  const std::string stamp = model::FormatStored(model::Time::Now());
  if (Status s = insertSecret(repo_id, made->stored, stamp); !s) return fail("create", s.error());
  // Another caller may have stored one first: that one counts.
  Result<std::optional<std::string>> stored = Secret(repo_id, key);
  if (!stored) return std::unexpected(stored.error());
  if (!stored->has_value()) return fail("create", Error{"the secret was removed meanwhile"});
  return std::move(**stored);
}

Result<std::string> SealingHookStore::Rotate(std::int64_t repo_id, std::string_view key) const {
  Result<Fresh> made = fresh(key, repo_id);
  if (!made) return fail("rotate", made.error());
  const std::string stamp = model::FormatStored(model::Time::Now());
  if (Status s = replaceSecret(repo_id, made->stored, stamp); !s) return fail("rotate", s.error());
  return std::move(made->secret);
}

Result<bool> SealingHookStore::FirstDelivery(std::int64_t repo_id, std::string_view delivery,
                                             std::int64_t now) const {
  const std::string stored = DeliveryKey(delivery);
  const std::int64_t oldest =
      now - std::chrono::duration_cast<std::chrono::seconds>(kDeliveryMemory).count();
  Result<bool> first = recordDelivery(repo_id, stored, now, oldest, kept_);
  if (!first) return failDelivery("record", first.error());
  return *first;
}

Status SealingHookStore::ForgetDelivery(std::int64_t repo_id, std::string_view delivery) const {
  if (Status s = forgetDelivery(repo_id, DeliveryKey(delivery)); !s) {
    return failDelivery("forget", s.error());
  }
  return {};
}

}  // namespace korvane::db
