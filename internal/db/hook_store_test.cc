#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include "internal/db/hook_secrets.h"
#include "internal/db/sqlite/database.h"
#include "internal/db/sqlite/statement.h"
#include "internal/db/store.h"
#include "internal/db/store_test/fixture.h"
#include "tests/support/testsupport.h"

namespace korvane::db {
namespace {

class HookStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(Migrate(*db_, testsupport::MigrationsDir().string())); }

  // The secret's stored form, as a dump of the table shows it.
  std::string stored(std::int64_t repo_id) {
    Statement stmt = *db_->Prepare("SELECT secret FROM hook_secrets WHERE repo_id = ?");
    EXPECT_TRUE(stmt.BindInt64(1, repo_id));
    EXPECT_TRUE(*stmt.Step());
    return std::get<std::string>(*stmt.Column(0));
  }

  std::string dir_ = testsupport::MakeTempDir();
  std::unique_ptr<SqliteDatabase> db_ = OpenSqlite(dir_ + "/korvane.db");
};

TEST_F(HookStoreTest, SealedSecretIsNeitherInTheTableNorInTheFile) {
  const std::int64_t id = storetest::Created(*db_, "u").id;
  const std::string secret = db_->Hooks().SecretOrNew(id, "sealing key").value();
  const std::string row = stored(id);
  EXPECT_TRUE(row.starts_with("sealed:")) << row;
  EXPECT_EQ(row.find(secret), std::string::npos);
  db_.reset();  // every write on the file
  for (const char* file : {"/korvane.db", "/korvane.db-wal"}) {
    EXPECT_EQ(testsupport::ReadFile(dir_ + file).find(secret), std::string::npos) << file;
  }

  // Without a key the secret is stored as is (and still read once a key is set).
  db_ = OpenSqlite(dir_ + "/korvane.db");
  const std::int64_t plain = storetest::Created(*db_, "u").id;
  const std::string as_is = db_->Hooks().SecretOrNew(plain, "").value();
  EXPECT_EQ(stored(plain), as_is);
  EXPECT_EQ(db_->Hooks().Secret(plain, "sealing key").value(), as_is);
}

TEST(HookSealTest, OpensOnlyUnderItsKeyForItsRepositoryUnchanged) {
  const std::string secret(64, 'a');
  const std::string sealed = SealHookSecret(secret, "k", 7).value();
  EXPECT_NE(SealHookSecret(secret, "k", 7).value(), sealed);  // a nonce of its own each time
  EXPECT_EQ(OpenHookSecret(sealed, "k", 7).value(), secret);
  EXPECT_FALSE(OpenHookSecret(sealed, "k2", 7));
  EXPECT_FALSE(OpenHookSecret(sealed, "k", 8));  // a row copied to another repository
  EXPECT_FALSE(OpenHookSecret(sealed, "", 7));
  std::string changed = sealed;
  changed[changed.size() / 2] = changed[changed.size() / 2] == '0' ? '1' : '0';
  EXPECT_FALSE(OpenHookSecret(changed, "k", 7));
  EXPECT_FALSE(OpenHookSecret("sealed:zz", "k", 7));
  EXPECT_FALSE(OpenHookSecret("sealed:", "k", 7));
  EXPECT_EQ(SealHookSecret(secret, "", 7).value(), secret);
  EXPECT_EQ(OpenHookSecret(secret, "k", 7).value(), secret);
  EXPECT_EQ(DeliveryKey("x").size(), 64u);
  EXPECT_NE(DeliveryKey("x"), DeliveryKey("y"));
}

TEST_F(HookStoreTest, ErrorsNameTheOperation) {
  ASSERT_OK(db_->ExecBatch("DROP TABLE hook_secrets; DROP TABLE hook_deliveries;"));
  HookStore& store = db_->Hooks();
  const auto starts = [](const model::Error& e, std::string_view with) {
    EXPECT_TRUE(e.message.starts_with(with)) << e.message;
  };
  starts(store.Secret(1, "").error(), "failed to read hook secret: no such table: hook_secrets");
  starts(store.SecretOrNew(1, "").error(), "failed to read hook secret: ");
  starts(store.Rotate(1, "").error(), "failed to rotate hook secret: no such table");
  starts(store.FirstDelivery(1, "d", 1).error(), "failed to record hook delivery: no such table");
  starts(store.ForgetDelivery(1, "d").error(), "failed to forget hook delivery: no such table");
}

}  // namespace
}  // namespace korvane::db
