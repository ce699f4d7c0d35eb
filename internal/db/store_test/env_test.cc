// The shared store cases of the apps' environment variables, on each backend.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/db/store.h"
#include "internal/db/store_test/fixture.h"
#include "tests/support/testsupport.h"

namespace korvane::db::storetest {

namespace {

// Keeps the order of the rows, so one comparison checks both which names List returns and how it
// sorts them.
std::vector<std::string> namesOf(const std::vector<EnvRow>& rows) {
  std::vector<std::string> names;
  for (const EnvRow& row : rows) names.push_back(row.name);
  return names;
}

}  // namespace

// App 7 goes through write, replace, unset and single removal, while app 8 holds one row of the
// same name to show that each step stays within its app.
TEST_P(StoreTest, EnvChangeRemovesThenWritesAndListsByName) {
  EnvStore& store = backend().db.Env();
  const EnvRow first[] = {
      {.name = "b_VAR", .value = "two"},
      {.name = "A", .value = "one"},
      {.name = "Z", .secret = true, .value = "v1:00000000:abcd"},
      // Text a JSON carrier must keep byte for byte.
      {.name = "ODD", .value = "quote \" back \\ tab\t line\nü <&> \u2028"},
  };
  // The names go in unsorted, so the order seen below must come from List.
  ASSERT_OK(store.Change(7, first, {}, "2027-01-03 06:00:00+00:00"));
  // The span passes just first[0], giving app 8 its own b_VAR.
  ASSERT_OK(store.Change(8, std::span(first, 1), {}, "2027-01-03 06:00:00+00:00"));
  std::vector<EnvRow> rows = store.List(7).value();
  // Byte order: capitals before lower case.
  EXPECT_EQ(namesOf(rows), (std::vector<std::string>{"A", "ODD", "Z", "b_VAR"}));
  // Indexes follow the sorted names: rows[1] is ODD, which went in as first[3].
  EXPECT_EQ(rows[1].value, first[3].value);
  EXPECT_TRUE(rows[2].secret);
  EXPECT_FALSE(rows[0].secret);
  EXPECT_EQ(rows[0].updated_at, "2027-01-03 06:00:00+00:00");

  // Replace one (now plain), remove two, one of them absent: one change.
  const EnvRow second[] = {{.name = "Z", .value = "plain now"}};
  // MISSING was never written; unsetting it must not fail the change or stop A from going.
  const std::string unset[] = {"A", "MISSING"};
  ASSERT_OK(store.Change(7, second, unset, "2027-01-03 07:00:00+00:00"));
  rows = store.List(7).value();
  EXPECT_EQ(namesOf(rows), (std::vector<std::string>{"ODD", "Z", "b_VAR"}));
  // Z was stored as a secret, so the replacement must clear the flag along with the value.
  EXPECT_FALSE(rows[1].secret);
  EXPECT_EQ(rows[1].value, "plain now");
  EXPECT_EQ(rows[1].updated_at, "2027-01-03 07:00:00+00:00");
  EXPECT_EQ(rows[0].updated_at, "2027-01-03 06:00:00+00:00");  // untouched

  // Remove tells whether a row went: the second call finds none and yields false, not an error.
  EXPECT_TRUE(store.Remove(7, "ODD").value());
  EXPECT_FALSE(store.Remove(7, "ODD").value());
  EXPECT_EQ(store.List(8).value().size(), 1u);  // another app's rows stay
  EXPECT_TRUE(store.List(9).value().empty());
}

// Reseal compares before it writes, so a value changed since Secrets read it is not overwritten by
// a reseal of the older one.
TEST_P(StoreTest, EnvResealWritesOnlyRowsStillHoldingTheOldValue) {
  EnvStore& store = backend().db.Env();
  const EnvRow rows[] = {{.name = "S1", .secret = true, .value = "old-1"},
                         {.name = "S2", .secret = true, .value = "old-2"},
                         {.name = "P", .value = "plain"}};
  ASSERT_OK(store.Change(3, rows, {}, "2027-01-03 06:00:00+00:00"));
  std::vector<StoredSecret> secrets = store.Secrets().value();
  // P is plain and is left out. The assertion stops the case before a short list is indexed.
  ASSERT_EQ(secrets.size(), 2u);
  EXPECT_EQ(secrets[0].repo_id, 3);
  EXPECT_EQ(secrets[0].name, "S1");
  EXPECT_EQ(secrets[1].value, "old-2");

  const ResealedSecret resealed[] = {
      {.repo_id = 3, .name = "S1", .old_value = "old-1", .value = "new-1"},
      {.repo_id = 3, .name = "S2", .old_value = "changed meanwhile", .value = "new-2"},
  };
  // Just S1 still matches its old_value; the mismatch on S2 lowers the count but is no error.
  EXPECT_EQ(store.Reseal(resealed).value(), 1);
  const std::vector<EnvRow> after = store.List(3).value();
  // Sorted by name the rows are P, S1, S2, so the secrets sit at 1 and 2.
  EXPECT_EQ(after[1].value, "new-1");
  EXPECT_EQ(after[2].value, "old-2");
}

}  // namespace korvane::db::storetest
