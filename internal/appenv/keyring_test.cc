/*
 * Tests that sealed values open only in the row they were sealed for, that key files parse
 * strictly, and that a changed key set is caught at start. The ring tests work in memory, taking
 * each value from Seal to Open and altering the text, the row or the key between the two. The key
 * file tests use a temporary directory, and the start tests a migrated database that goes through
 * CheckAndReseal and OpenVariables. Error texts are mostly compared in full, so rewording a
 * message in the code breaks tests here.
 */
#include "internal/appenv/keyring.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/appenv/variables.h"
#include "internal/db/store.h"
#include "tests/support/testsupport.h"

namespace korvane::appenv {
namespace {

using namespace testsupport;

// Both constants are 64 hex digits, the length Parse demands of a key, and they differ, so the
// tests can tell by id which key sealed a value.
const std::string kKeyA(64, 'a');
const std::string kKeyB = std::string(32, '0') + std::string(32, '7');

// A text that does not parse is recorded as a failure and gives an empty ring, so the test goes on
// without reading a result that holds an error.
Keyring ring(const std::string& text) {
  model::Result<Keyring> r = Keyring::Parse(text, "keys");
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : Keyring{};
}

TEST(KeyringTest, SealOpensOnlyInItsOwnRowAndUnchanged) {
  const Keyring keys = ring(kKeyA + "\n");
  // The line feed and the two-byte character at the end show that a value comes back byte for
  // byte, not only as plain ASCII.
  const std::string value = "postgres://user:hunter22@db/app\n\xc3\xbc";
  const std::string sealed = keys.Seal(7, "DATABASE_URL", value).value();
  EXPECT_TRUE(sealed.starts_with("v1:" + std::string(keys.SealingId()) + ":")) << sealed;
  EXPECT_EQ(sealed.find("hunter22"), std::string::npos);
  EXPECT_EQ(keys.Open(7, "DATABASE_URL", sealed).value(), value);
  // GCM ciphertext is as long as its plaintext, so the size follows from the length of the stored
  // text and no key is needed.
  EXPECT_EQ(SealedSize(sealed), value.size());
  // A fresh nonce each time.
  EXPECT_NE(keys.Seal(7, "DATABASE_URL", value).value(), sealed);
  // An empty value is a valid secret: it still seals to a form with nonce and tag, and it opens to
  // empty text rather than to an error.
  EXPECT_EQ(keys.Open(7, "E", keys.Seal(7, "E", "").value()).value(), "");

  // Copied to another row, changed, cut: refused with the row's name.
  std::string flipped = sealed;
  // The last digit belongs to the tag. Swapping it for another hex digit keeps the text well
  // formed, so it is the authentication that must refuse it.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  struct Case {
    std::int64_t repo;
    std::string name;
    std::string stored;
  };
  // Each row is refused for a different reason. The cut to 20 characters keeps "v1:", the 8-digit
  // id and ":" (12 characters) and leaves 8 hex digits, or 4 bytes, too few for a tag.
  const Case refused[] = {
      {8, "DATABASE_URL", sealed},  // another app
      {7, "OTHER", sealed},         // another variable of the same app
      {7, "DATABASE_URL", flipped},
      {7, "DATABASE_URL", sealed.substr(0, 20)},
      {7, "DATABASE_URL", "plain text"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.repo) + " " + c.stored.substr(0, 24));
    model::Result<std::string> opened = keys.Open(c.repo, c.name, c.stored);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "secret " + c.name + " cannot be decrypted");
  }
}

// Key choice goes by the id in the stored text: a ring without that id refuses, and a ring of two
// keys opens what either one sealed.
TEST(KeyringTest, WrongKeyRefusesAndRotatedKeysOpenBoth) {
  const Keyring a = ring(kKeyA);
  const Keyring b = ring(kKeyB);
  const std::string under_a = a.Seal(1, "TOKEN", "s3cret-value").value();
  EXPECT_FALSE(b.Holds(under_a));
  EXPECT_FALSE(b.Open(1, "TOKEN", under_a));
  // A rotation: the new key first seals, the old one still opens.
  const Keyring rotated = ring("# new key first\n" + kKeyB + "\n\n" + kKeyA + "\n");
  EXPECT_EQ(rotated.SealingId(), b.SealingId());
  EXPECT_EQ(rotated.Open(1, "TOKEN", under_a).value(), "s3cret-value");
  const std::string under_b = rotated.Seal(1, "TOKEN", "s3cret-value").value();
  EXPECT_EQ(StoredKeyId(under_b), b.SealingId());
  // The rotated ring sealed this under its first key, so a ring that still has the old key alone
  // cannot open it.
  EXPECT_FALSE(a.Open(1, "TOKEN", under_b));
}

TEST(KeyringTest, MalformedKeyFilesNameTheLine) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", "keys holds no key"},
      {"# only a comment\n\n", "keys holds no key"},
      {kKeyA.substr(2) + "\n", "keys line 1: a key is 64 hex digits"},
      {kKeyA + "\n" + std::string(63, 'a') + "g\n", "keys line 2: a key is 64 hex digits"},
      {"\n" + kKeyA + "00\n", "keys line 2: a key is 64 hex digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    model::Result<Keyring> r = Keyring::Parse(c.text, "keys");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
  }
  EXPECT_TRUE(Keyring::Parse("  " + kKeyA + " \r\n", "keys"));  // blanks and CRLF around
}

// Eight threads ask for a sealing key at once and must all get the same id, which fails if two of
// them each make a key.
TEST(SecretKeysTest, MakesOneKeyFileOfMode0600OnFirstUse) {
  TempDir dir;
  const std::string made = (dir.path() / "korvane.db.secrets-key").string();
  std::unique_ptr<SecretKeys> keys = SecretKeys::Load({.made_file = made}).value();
  EXPECT_TRUE(keys->Current()->Empty());
  EXPECT_FALSE(Exists(made));  // nothing until a secret is stored
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> ids(8);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] { ids[i] = std::string(keys->ForSealing().value()->SealingId()); });
  }
  // The ids may be read only after every thread has been joined.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The next start reads it again.
  std::unique_ptr<SecretKeys> again = SecretKeys::Load({.made_file = made}).value();
  EXPECT_EQ(again->Current()->SealingId(), ids[0]);

  // A shared database makes none.
  std::unique_ptr<SecretKeys> shared = SecretKeys::Load({}).value();
  model::Result<std::shared_ptr<const Keyring>> refused = shared->ForSealing();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "SECRETS_KEY_FILE must be set to store secrets");
  EXPECT_TRUE(refused.error().Is(model::ErrorKind::kInvalidInput));

  // An absent key_file is an error because the setting names it, while the absent made_file above
  // loaded as an empty ring.
  model::Result<std::unique_ptr<SecretKeys>> missing =
      SecretKeys::Load({.key_file = (dir.path() / "absent").string()});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("SECRETS_KEY_FILE ")) << missing.error().message;
}

// Members are destroyed in reverse order, so db_ closes before file_ goes away. Keep file_
// declared first, as db_ is opened from its path.
class StartCheckTest : public ::testing::Test {
 protected:
  // Seals under the ring the test passes in, so a row can be put under a key that the later check
  // does not have.
  void store(std::int64_t repo, const Keyring& keys, const std::string& name,
             const std::string& value) {
    const db::EnvRow row{
        .name = name, .secret = true, .value = keys.Seal(repo, name, value).value()};
    ASSERT_OK(db_->Env().Change(repo, std::span(&row, 1), {}, "2027-01-03 06:00:00+00:00"));
  }

  MigratedDatabase file_;
  std::unique_ptr<db::Database> db_ = db::Open(file_.str());
};

TEST_F(StartCheckTest, RotationResealsUnderTheFirstKeyAndStopsOnMissingOrWrongKeys) {
  const Keyring a = ring(kKeyA);
  EXPECT_EQ(CheckAndReseal(db_->Env(), Keyring{}).value().secrets, 0u);  // none stored: fine
  store(1, a, "TOKEN", "value-one");
  store(2, a, "TOKEN", "value-two");
  const db::EnvRow plain{.name = "PLAIN", .value = "x"};
  ASSERT_OK(db_->Env().Change(1, std::span(&plain, 1), {}, "2027-01-03 06:00:00+00:00"));

  // The plain variable is stored too but not counted: the message says 2, not 3.
  model::Result<StartCheck> no_key = CheckAndReseal(db_->Env(), Keyring{});
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message,
            "SECRETS_KEY_FILE is not set, and 2 secret variable(s) are stored encrypted");
  model::Result<StartCheck> wrong = CheckAndReseal(db_->Env(), ring(kKeyB));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message.starts_with("SECRETS_KEY_FILE holds none of the keys 2 "))
      << wrong.error().message;

  // With B first and A second, both rows open under A and are sealed again under B.
  const Keyring rotated = ring(kKeyB + "\n" + kKeyA);
  StartCheck check = CheckAndReseal(db_->Env(), rotated).value();
  EXPECT_EQ(check.secrets, 2u);
  EXPECT_EQ(check.resealed, 2u);
  // Now under the new key alone: the old one may go.
  const Keyring b = ring(kKeyB);
  std::vector<Variable> vars = OpenVariables(db_->Env(), b, 1).value();
  // Names come in byte order, so PLAIN is at index 0 and TOKEN at index 1.
  ASSERT_EQ(vars.size(), 2u);
  EXPECT_EQ(vars[1].name, "TOKEN");
  EXPECT_EQ(vars[1].value, "value-one");
  // A second run finds each secret already under the sealing key and writes nothing.
  EXPECT_EQ(CheckAndReseal(db_->Env(), b).value().resealed, 0u);

  // A ciphertext copied into another app's row opens nowhere: the start goes on, the app's
  // deployment is refused.
  const std::string copied = db_->Env().List(1).value()[1].value;
  const db::EnvRow moved{.name = "TOKEN", .secret = true, .value = copied};
  ASSERT_OK(db_->Env().Change(2, std::span(&moved, 1), {}, "2027-01-03 06:00:00+00:00"));
  check = CheckAndReseal(db_->Env(), b).value();
  // The copied row names key B, which the ring holds, so it counts as unreadable and not as a
  // missing key. It was sealed for repository 1 and cannot open as repository 2.
  EXPECT_EQ(check.unreadable, 1u);
  model::Result<std::vector<Variable>> refused = OpenVariables(db_->Env(), b, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "secret TOKEN cannot be decrypted");
}

// The expected list also fixes the order: value, base64, then lines. "12345" has 5 bytes and is
// left out, "abcdef" has exactly 6 and stays, and the line "ab" is dropped although its whole
// value is masked.
TEST(MaskedTextsTest, SecretsOfSixBytesOrMoreTheirLinesAndBase64) {
  const std::vector<Variable> vars = {
      {.name = "PLAIN", .value = "not-a-secret"},
      {.name = "SHORT", .value = "12345", .secret = true},
      {.name = "KEY", .value = "abcdef", .secret = true},
      {.name = "PEM", .value = "line-one\nab\r\nline-three", .secret = true},
  };
  EXPECT_EQ(MaskedTexts(vars), (std::vector<std::string>{
                                   "abcdef", "YWJjZGVm", "line-one\nab\r\nline-three",
                                   "bGluZS1vbmUKYWINCmxpbmUtdGhyZWU=", "line-one", "line-three"}));
}

}  // namespace
}  // namespace korvane::appenv
