/*
 * Turns stored variables into clear values for a deployment, lists the texts to hide from its
 * output, and brings stored secrets under the first key at start. OpenVariables marks which values
 * are secret, and MaskedTexts relies on that mark. CheckAndReseal reads all secrets first and
 * writes only after the whole set has been examined.
 */
#include "internal/appenv/variables.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal/appenv/rules.h"

namespace korvane::appenv {

using model::Result;

namespace {

std::string base64(std::string_view bytes) {
  // Four characters for each three bytes begun: 6 bytes give 8, 23 give 32. EVP_EncodeBlock also
  // writes a NUL after them, which falls on the string's own terminator; the length it returns
  // leaves that NUL out.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

Result<std::vector<Variable>> OpenVariables(const db::EnvStore& store, const Keyring& keys,
                                            std::int64_t repo_id) {
  Result<std::vector<db::EnvRow>> rows = store.List(repo_id);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Variable> out;
  out.reserve(rows->size());
  for (db::EnvRow& row : *rows) {
    if (!row.secret) {
      out.push_back({.name = std::move(row.name), .value = std::move(row.value)});
      continue;
    }
    // Opening needs the row's name, so the name is moved out only afterwards.
    Result<std::string> value = keys.Open(repo_id, row.name, row.value);
    if (!value) return std::unexpected(value.error());
    out.push_back({.name = std::move(row.name), .value = std::move(*value), .secret = true});
  }
  return out;
}

std::vector<std::string> MaskedTexts(const std::vector<Variable>& variables) {
  std::vector<std::string> out;
  for (const Variable& v : variables) {
    if (!v.secret || v.value.size() < kMinMaskedBytes) continue;
    out.push_back(v.value);
    out.push_back(base64(v.value));
    std::string_view rest = v.value;
    // A value of one line is already in the list whole.
    if (rest.find('\n') == std::string_view::npos) continue;
    while (!rest.empty()) {
      const std::size_t lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      // Output may show the line without the carriage return of a CRLF ending, so the text to
      // match must not contain it.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() >= kMinMaskedBytes) out.emplace_back(line);
      // The last line has no line feed. Without the separate case, npos + 1 would wrap to 0,
      // nothing would be removed and the loop would not end.
      rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    }
  }
  return out;
}

Result<StartCheck> CheckAndReseal(const db::EnvStore& store, const Keyring& keys) {
  Result<std::vector<db::StoredSecret>> secrets = store.Secrets();
  if (!secrets) return std::unexpected(secrets.error());
  StartCheck check{.secrets = secrets->size()};
  if (secrets->empty()) return check;
  // Checked only once secrets are known to exist, so a service that stores none starts without a
  // key.
  if (keys.Empty()) {
    return model::Fail(fmt::format("{} is not set, and {} secret variable(s) are stored encrypted",
                                   kKeyFileSetting, secrets->size()));
  }
  // Secrets under unknown keys are counted through the whole loop, so the error gives their full
  // number instead of stopping at the first.
  std::size_t foreign = 0;
  std::vector<db::ResealedSecret> resealed;
  for (db::StoredSecret& s : *secrets) {
    if (!keys.Holds(s.value)) {
      ++foreign;
      continue;
    }
    Result<std::string> value = keys.Open(s.repo_id, s.name, s.value);
    if (!value) {
      ++check.unreadable;
      continue;
    }
    // Already under the first key. It was opened all the same, so a changed row is counted even
    // when no rotation is due.
    if (StoredKeyId(s.value) == keys.SealingId()) continue;
    Result<std::string> sealed = keys.Seal(s.repo_id, s.name, *value);
    if (!sealed) return std::unexpected(sealed.error());
    resealed.push_back({.repo_id = s.repo_id,
                        .name = std::move(s.name),
                        .old_value = std::move(s.value),
                        .value = std::move(*sealed)});
  }
  // Stands before the write: if even one secret's key is missing, no row is re-sealed.
  if (foreign > 0) {
    return model::Fail(fmt::format(
        "{} holds none of the keys {} stored secret variable(s) are sealed under (a missing or "
        "wrong key)",
        kKeyFileSetting, foreign));
  }
  Result<std::int64_t> written = store.Reseal(resealed);
  if (!written) return std::unexpected(written.error());
  // The count is what the store reports as written, not the number of rows handed to it.
  check.resealed = static_cast<std::size_t>(*written);
  return check;
}

}  // namespace korvane::appenv
