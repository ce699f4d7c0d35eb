/*
 * Seals application secrets with AES-256-GCM into text of the form "v1:<key id>:<hex of nonce,
 * ciphertext and tag>" and opens them again. A ring keeps its keys in file order: the first one
 * seals, and the id stored in a value picks the one that opens it. A mutex guards the current
 * ring, which is handed out as a shared pointer to a const object, so a caller keeps a usable
 * snapshot even if the ring is replaced meanwhile. The ring is loaded from a configured file or a
 * previously made one; if neither exists, the first request for sealing creates the file.
 */
#include "internal/appenv/keyring.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "internal/base/errno_text.h"
#include "internal/base/hex.h"
#include "internal/logging/log.h"

namespace korvane::appenv {

using model::Result;

namespace {

constexpr std::string_view kVersion = "v1:";
// Must equal the length of the id that keyOf makes: 4 digest bytes as 8 hex digits.
constexpr std::size_t kIdChars = 8;
// The default IV length of GCM in OpenSSL, which is why neither Seal nor Open sets one.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// What a sealed value is bound to: its row. A name holds no blank, so the text is unambiguous.
std::string associated(std::int64_t repo_id, std::string_view name) {
  // Repo 7 and name DB_URL give "app env 7 DB_URL". The text is authenticated but not stored, so
  // changing its format would make every value already sealed fail to open.
  return fmt::format("app env {} {}", repo_id, name);
}

const unsigned char* bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

std::string_view trimmed(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  // Dropping '\r' lets a file with CRLF line ends parse.
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

// The copy has no bounds check: `raw` must be exactly the key's length, which Parse ensures by
// taking only 64 hex digits.
Key keyOf(std::string_view raw) {
  Key key;
  std::copy(raw.begin(), raw.end(), key.bytes.begin());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(key.bytes.data(), key.bytes.size(), digest);
  key.id = base::HexEncode(std::span<const unsigned char>(digest, 4));
  return key;
}

// Open returns this same error for an unknown key, malformed hex and a failed tag check, so
// callers cannot tell them apart.
model::Error cannotDecrypt(std::string_view name) {
  return model::Error{fmt::format("secret {} cannot be decrypted", name)};
}

}  // namespace

// Returns a view into `stored`, or an empty one if the version, the length or the second colon
// does not fit. "v1:0a1b2c3d:ff" gives "0a1b2c3d".
std::string_view StoredKeyId(std::string_view stored) {
  if (!stored.starts_with(kVersion)) return {};
  stored.remove_prefix(kVersion.size());
  if (stored.size() <= kIdChars || stored[kIdChars] != ':') return {};
  return stored.substr(0, kIdChars);
}

// Works out the plaintext length without a key, since GCM ciphertext is as long as its plaintext.
// A 5-byte value is stored as 12 + 2 * (12 + 5 + 16) = 78 characters; (78 - 12) / 2 = 33, less 28,
// gives 5 again.
std::size_t SealedSize(std::string_view stored) {
  const std::size_t head = kVersion.size() + kIdChars + 1;
  if (stored.size() < head) return 0;
  const std::size_t raw = (stored.size() - head) / 2;
  return raw > kNonceBytes + kTagBytes ? raw - kNonceBytes - kTagBytes : 0;
}

Result<Keyring> Keyring::Parse(std::string_view text, std::string_view origin) {
  Keyring ring;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, lf));
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    // Blank and comment lines count too, so the number in an error matches the file.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    std::optional<std::string> raw = line.size() == 64 ? base::HexDecode(line) : std::nullopt;
    if (!raw) {
      // One bad line rejects the whole ring. The message gives the line's number and not its text,
      // which may be most of a key.
      return model::Fail(fmt::format("{} line {}: a key is 64 hex digits", origin, number));
    }
    ring.keys_.push_back(keyOf(*raw));
  }
  if (ring.keys_.empty()) return model::Fail(fmt::format("{} holds no key", origin));
  return ring;
}

Result<Keyring> Keyring::Read(const std::string& path, std::string_view setting) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return model::Fail(fmt::format("{} {}: {}", setting, path, base::ErrnoText(errno)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return Parse(text.str(), fmt::format("{} {}", setting, path));
}

std::string_view Keyring::SealingId() const {
  return keys_.empty() ? std::string_view() : keys_.front().id;
}

// An id made by keyOf is never empty, so the empty id of a malformed value finds nothing. If two
// keys share an id, the earlier wins.
const Key* Keyring::find(std::string_view id) const {
  for (const Key& key : keys_) {
    if (key.id == id) return &key;
  }
  return nullptr;
}

// Tells only that the key is present; the value may still fail to open.
bool Keyring::Holds(std::string_view stored) const {
  const std::string_view id = StoredKeyId(stored);
  return !id.empty() && find(id) != nullptr;
}

Result<std::string> Keyring::Seal(std::int64_t repo_id, std::string_view name,
                                  std::string_view value) const {
  if (keys_.empty()) return model::Fail("no key to seal a secret with");
  const Key& key = keys_.front();
  std::vector<unsigned char> out(kNonceBytes + value.size() + kTagBytes);
  // Each call needs a fresh nonce, as GCM breaks down when one repeats under the same key. Sealing
  // the same value twice therefore gives different texts.
  if (RAND_bytes(out.data(), static_cast<int>(kNonceBytes)) != 1) {
    return model::Fail("no random bytes to seal a secret");
  }
  const std::string aad = associated(repo_id, name);
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int total = 0;
  // The order is fixed: key and nonce, associated data (null output), plaintext, final, and only
  // then the tag. `total` saves the count before the final call overwrites `len`.
  const bool ok =
      ctx != nullptr &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), out.data()) ==
          1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytesOf(aad), static_cast<int>(aad.size())) ==
          1 &&
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceBytes, &len, bytesOf(value),
                        static_cast<int>(value.size())) == 1 &&
      (total = len, EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceBytes + total, &len) == 1) &&
      static_cast<std::size_t>(total + len) == value.size() &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out.data() + kNonceBytes + value.size()) == 1;
  if (!ok) return model::Fail(fmt::format("cannot seal secret {} (OpenSSL failed)", name));
  return fmt::format("{}{}:{}", kVersion, key.id, base::HexEncode(out));
}

Result<std::string> Keyring::Open(std::int64_t repo_id, std::string_view name,
                                  std::string_view stored) const {
  const Key* key = find(StoredKeyId(stored));
  if (key == nullptr) return std::unexpected(cannotDecrypt(name));
  // The offset is within range because a key was found, which means StoredKeyId has already
  // checked the prefix and both colons.
  std::optional<std::string> raw = base::HexDecode(stored.substr(kVersion.size() + kIdChars + 1));
  if (!raw || raw->size() < kNonceBytes + kTagBytes) return std::unexpected(cannotDecrypt(name));
  const std::size_t size = raw->size() - kNonceBytes - kTagBytes;
  const auto* bytes = bytesOf(*raw);
  std::array<unsigned char, kTagBytes> tag{};
  std::copy(bytes + kNonceBytes + size, bytes + raw->size(), tag.begin());
  const std::string aad = associated(repo_id, name);
  std::string out(size, '\0');
  auto* plain = reinterpret_cast<unsigned char*>(out.data());
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The update writes plaintext before anything is verified; only the final call checks the tag,
  // so `out` may be returned only when the whole chain succeeds.
  const bool ok =
      ctx != nullptr &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->bytes.data(), bytes) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytesOf(aad), static_cast<int>(aad.size())) ==
          1 &&
      EVP_DecryptUpdate(ctx.get(), plain, &len, bytes + kNonceBytes, static_cast<int>(size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain + len, &len) == 1;
  if (!ok) return std::unexpected(cannotDecrypt(name));
  return out;
}

// A configured key file takes precedence, and failing to read it is an error with no fallback to
// the made file. With neither present, loading succeeds with an empty ring.
Result<std::unique_ptr<SecretKeys>> SecretKeys::Load(KeySettings settings) {
  Keyring ring;
  if (!settings.key_file.empty()) {
    Result<Keyring> read = Keyring::Read(settings.key_file);
    if (!read) return std::unexpected(read.error());
    ring = std::move(*read);
  } else if (!settings.made_file.empty() && ::access(settings.made_file.c_str(), F_OK) == 0) {
    Result<Keyring> read = Keyring::Read(settings.made_file);
    if (!read) return std::unexpected(read.error());
    ring = std::move(*read);
  }
  return std::make_unique<SecretKeys>(std::move(settings), std::move(ring));
}

SecretKeys::SecretKeys(KeySettings settings, Keyring ring)
    : settings_(std::move(settings)), ring_(std::make_shared<const Keyring>(std::move(ring))) {}

std::shared_ptr<const Keyring> SecretKeys::Current() const {
  std::lock_guard lock(mu_);
  return ring_;
}

Result<std::shared_ptr<const Keyring>> SecretKeys::ForSealing() {
  std::lock_guard lock(mu_);  // one caller makes the file; the others wait and read it
  if (!ring_->Empty()) return ring_;
  if (settings_.made_file.empty() || !settings_.key_file.empty()) {
    return model::Fail(model::ErrorKind::kInvalidInput,
                       fmt::format("{} must be set to store secrets", kKeyFileSetting));
  }
  const std::string& path = settings_.made_file;
  // O_EXCL lets just one process create the file; another gets EEXIST and goes on to read it. Mode
  // 0600 keeps it to its owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    std::array<unsigned char, 32> raw{};
    bool ok = RAND_bytes(raw.data(), static_cast<int>(raw.size())) == 1;
    const std::string line = base::HexEncode(raw) + "\n";
    ok = ok && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ok = ::fsync(fd) == 0 && ok;
    // Saved at once because close and unlink may overwrite errno.
    const int saved = errno;
    ::close(fd);
    // A partial file left behind would make later calls hit EEXIST and fail to parse it.
    if (!ok) {
      ::unlink(path.c_str());
      return model::Fail(
          fmt::format("cannot write the secrets key {}: {}", path, base::ErrnoText(saved)));
    }
    logging::Logf("secrets key created: {} (keep it with the database; {} names it)", path,
                  kKeyFileSetting);
  } else if (errno != EEXIST) {
    return model::Fail(
        fmt::format("cannot create the secrets key {}: {}", path, base::ErrnoText(errno)));
  }
  // The creator reads the file back as well, so the ring always matches what is on disk. If
  // reading fails, `ring_` stays empty and a later call tries again.
  Result<Keyring> read = Keyring::Read(path);
  if (!read) return std::unexpected(read.error());
  ring_ = std::make_shared<const Keyring>(std::move(*read));
  return ring_;
}

}  // namespace korvane::appenv
