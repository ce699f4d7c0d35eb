// The shared store cases of the repos table, on each backend.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/db/hook_secrets.h"
#include "internal/db/store.h"
#include "internal/db/store_test/fixture.h"
#include "internal/metrics/metrics.h"
#include "internal/metrics/store_metrics.h"
#include "tests/support/testsupport.h"

namespace korvane::db::storetest {
namespace {

using namespace std::chrono_literals;
using model::Repo;
using model::Time;

// Exercises the repos table through `RepoStore`: round trips of times and texts, list order,
// counts by status, and the message and kind of each failure. Tests mostly create records through
// the store and read them back singly and in lists, since both paths must decode a row alike. Raw
// SQL steps in where the store would set a value itself or could not cause the state, such as
// chosen timestamps or a dropped table. `Ids` reduces a list to its ids so that order can be
// compared directly.
std::vector<std::int64_t> Ids(const std::vector<Repo>& repos) {
  std::vector<std::int64_t> ids;
  for (const Repo& r : repos) ids.push_back(r.id);
  return ids;
}

}  // namespace

TEST_P(StoreTest, RepoRoundTripInEachZone) {
  const Handle b = backend();
  struct Case {
    const char* tz;
    std::int32_t offset;
  };
  // POSIX zone strings count hours west of UTC, so their sign is the reverse of the offset:
  // "-5:30" means 5 * 3600 + 30 * 60 = 19800 seconds east, and "3:30" means -12600.
  const Case cases[] = {{"UTC0", 0}, {"<+0530>-5:30", 19800}, {"<-0330>3:30", -12600}};
  RepoStore& store = b.db.Repos();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    testsupport::ScopedTZ tz(c.tz);
    // A user per zone keeps the list by user at one record, although earlier rounds leave theirs
    // in the table.
    const std::string user = std::string("user-") + c.tz;

    Repo fresh{.repo_url = "", .status = "need_to_deploy", .user_id = user, .type = ""};
    ASSERT_OK(store.Create(fresh));
    EXPECT_NE(fresh.id, 0);
    // Creation stamps both times with one reading of the clock, written back into the caller's
    // record.
    EXPECT_EQ(fresh.created_at, fresh.updated_at);
    EXPECT_EQ(fresh.created_at.offset_seconds, c.offset);

    model::Result<Repo> got = store.Get(fresh.id);
    ASSERT_OK(got);
    EXPECT_EQ(*got, fresh);  // same instants to the nanosecond, same offset, empty texts kept
    EXPECT_FALSE(got->image_tag.has_value());
    EXPECT_FALSE(got->last_error.has_value());

    Repo changed = *got;
    changed.status = "deployed";
    changed.image_tag = "korvane/app-1:latest";
    changed.last_error = "";  // present and empty, distinct from absent
    changed.repo_url = "https://example.com/other.git";
    // `Update` stamps the new time into `changed` itself, which is why the later comparisons with
    // the stored record can be exact.
    ASSERT_OK(store.Update(changed));
    EXPECT_EQ(changed.created_at, fresh.created_at);
    EXPECT_NE(changed.updated_at, fresh.updated_at);

    got = store.Get(fresh.id);
    ASSERT_OK(got);
    EXPECT_EQ(*got, changed);
    ASSERT_TRUE(got->last_error.has_value());
    EXPECT_EQ(*got->last_error, "");

    model::Result<std::vector<Repo>> by_user = store.ListByUser(user);
    ASSERT_OK(by_user);
    ASSERT_EQ(by_user->size(), 1u);
    EXPECT_EQ((*by_user)[0], changed);
    model::Result<std::vector<Repo>> by_status = store.ListByStatus("deployed");
    ASSERT_OK(by_status);
    // Records from earlier zones are also "deployed", so the test looks for this one instead of
    // expecting a single result.
    EXPECT_NE(std::find(by_status->begin(), by_status->end(), changed), by_status->end());

    CheckStoredRepo(fresh, changed);
  }
}

TEST_P(StoreTest, RepoStoredTimesKeepInstantAndOffset) {
  const Handle b = backend();
  constexpr std::int64_t kBase = 1709644029;  // 2024-03-05 13:07:09 UTC
  const Repo base = Created(b.db, "u");
  // The first field is the instant in Unix seconds and the last only the offset it is shown in:
  // `kBase` with 19800 is still 13:07:09 UTC, written as 18:37:09+05:30. The fractions cover none,
  // one nanosecond and the largest below a second.
  const Time times[] = {
      {kBase, 0, 0},
      {kBase, 250'000'000, 0},
      {kBase, 1, 19800},
      {kBase, 0, 19800},
      {kBase, 123'456'789, 19800},
      {kBase, 500'000'000, -10800},
      {kBase, 999'999'999, -12600},
      Time{},  // the zero time
  };
  RepoStore& store = b.db.Repos();
  for (const Time& t : times) {
    const std::string stored = model::FormatStored(t);
    SCOPED_TRACE(stored);
    // Written with plain SQL because `Update` would replace `updated_at` with the current time.
    b.exec("UPDATE repos SET created_at = '" + stored + "', updated_at = '" + stored +
           "' WHERE id = " + std::to_string(base.id));
    model::Result<Repo> got = store.Get(base.id);
    ASSERT_OK(got);
    EXPECT_EQ(got->created_at, t);
    EXPECT_EQ(got->updated_at, t);
    model::Result<std::vector<Repo>> listed = store.ListByUser("u");
    ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].created_at, t);
  }
}

TEST_P(StoreTest, RepoListsNewestFirstAndEmpty) {
  const Handle b = backend();
  testsupport::ScopedTZ tz("<-0300>3");
  std::vector<std::int64_t> ids;
  // Even turns go to bob and odd ones to alice, so bob owns ids 0, 2 and 4.
  for (int i = 0; i < 5; ++i) ids.push_back(Created(b.db, i % 2 ? "alice" : "bob", "err").id);
  Created(b.db, "carol", "deployed");
  RepoStore& store = b.db.Repos();

  model::Result<std::vector<Repo>> errs = store.ListByStatus("err");
  ASSERT_OK(errs);
  // Creation order gives the expected order here, the last created coming first.
  EXPECT_EQ(Ids(*errs), (std::vector<std::int64_t>{ids[4], ids[3], ids[2], ids[1], ids[0]}));
  model::Result<std::vector<Repo>> bob = store.ListByUser("bob");
  ASSERT_OK(bob);
  EXPECT_EQ(Ids(*bob), (std::vector<std::int64_t>{ids[4], ids[2], ids[0]}));

  // Byte order of the stored text, newest id first among equal times.
  b.exec("UPDATE repos SET created_at = '2030-01-01 00:00:00+00:00' WHERE id IN (" +
         std::to_string(ids[1]) + ", " + std::to_string(ids[3]) + ")");
  // The two changed rows now share the latest time and lead the list. Between them the higher id
  // wins, so ids[3] comes before ids[1], and the other three keep their order.
  errs = store.ListByStatus("err");
  ASSERT_OK(errs);
  EXPECT_EQ(Ids(*errs), (std::vector<std::int64_t>{ids[3], ids[1], ids[4], ids[2], ids[0]}));

  // Having no match is a success with an empty list. "ERR" finds nothing although "err" has five
  // rows, so the match is case-sensitive.
  for (const auto& list : {store.ListByStatus("deleted"), store.ListByUser("nobody"),
                           store.ListByStatus("ERR"), store.ListByUser("")}) {
    ASSERT_OK(list);
    EXPECT_TRUE(list->empty());
  }
}

TEST_P(StoreTest, RepoTextsKeepTheirBytes) {
  const Handle b = backend();
  const std::vector<std::string> extra = ExtraTexts();
  std::string long_text;
  // Growing numbers make a text of at least 2000 bytes without a simple repeating pattern.
  for (int i = 0; long_text.size() < 2000; ++i) long_text += std::to_string(i * 7919) + ",";
  // These cover quotes and SQL syntax, placeholder and escape sequences, length, and UTF-8
  // characters of two, three and four bytes.
  std::vector<std::string> texts = {
      "it's \"quoted\"; DROP TABLE repos; --",
      "$1 \\x00 \\\\ E'\\n'",
      long_text,
      "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x9a\x80",
  };
  texts.insert(texts.end(), extra.begin(), extra.end());
  RepoStore& store = b.db.Repos();
  std::size_t written = 0;
  // The record is taken by value, so `Create` can fill in its id and times here. A failed ASSERT
  // leaves only this lambda, and the loop goes on with the next text.
  auto round_trip = [&](Repo r) {
    ASSERT_OK(store.Create(r));
    ++written;
    model::Result<Repo> got = store.Get(r.id);
    ASSERT_OK(got);
    EXPECT_EQ(*got, r);
    model::Result<std::vector<Repo>> listed = store.ListByUser(r.user_id);
    ASSERT_OK(listed);
    // One row is expected because the text doubles as the user, so each text in the list has to be
    // distinct.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0], r);
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    round_trip({.repo_url = text,
                .status = text,
                .user_id = text,
                .type = text,
                .image_tag = text,
                .last_error = text});
    // Every column a client sets takes a text of any length, user_id (indexed) included.
    const std::string huge = text + std::string(1 << 20, 'x');
    round_trip({.repo_url = huge,
                .status = text,
                .user_id = huge,
                .type = huge,
                .image_tag = huge,
                .last_error = huge});
  }
  // Counts only the rows whose `Create` succeeded, two for each text when nothing fails.
  CheckTextsStored(written);
}

TEST_P(StoreTest, RepoMissingRowsAndMissingTable) {
  const Handle b = backend();
  const std::string drop_sql = DropReposSql();
  const std::string cause = MissingReposCause();
  RepoStore& store = b.db.Repos();
  // Must come before the first counter reading and the failures below, so that the stores' errors
  // are counted in the global metrics.
  metrics::ObserveStores(metrics::Global());
  const auto storeErrors = [](metrics::StoreOperation op) {
    return metrics::Global().StoreErrors(op).Value();
  };
  // The counters belong to the whole process and other tests may have raised them, so only the
  // difference from these readings means anything.
  const std::uint64_t reads = storeErrors(metrics::StoreOperation::kRead);
  const std::uint64_t writes = storeErrors(metrics::StoreOperation::kWrite);
  model::Result<Repo> got = store.Get(42);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "failed to get repo: sql: no rows in result set");
  EXPECT_TRUE(got.error().NotFound());

  Repo ghost{.id = 42, .status = "deployed"};
  ASSERT_TRUE(ghost.updated_at.IsZero());
  // Updating an absent row is an error, not a silent success, though its message differs from the
  // one `Get` gives.
  model::Status s = store.Update(ghost);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "no rows affected, repo not found");
  EXPECT_FALSE(ghost.updated_at.IsZero());  // stamped before the write
  // A missing row is no failure of the store.
  EXPECT_EQ(storeErrors(metrics::StoreOperation::kRead), reads);
  EXPECT_EQ(storeErrors(metrics::StoreOperation::kWrite), writes);

  // From here on each call fails in the database itself. The missing-row cases have to come first
  // because they need the table.
  b.exec(drop_sql);
  Repo r{.user_id = "u"};
  s = store.Create(r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "failed to create repo: " + cause);
  EXPECT_EQ(r.id, 0);  // left unchanged on failure
  EXPECT_TRUE(r.created_at.IsZero());
  // Each operation puts its own prefix before the same database cause, so the message tells which
  // call failed.
  EXPECT_EQ(store.Update(ghost).error().message, "failed to update repo: " + cause);
  EXPECT_EQ(store.Get(1).error().message, "failed to get repo: " + cause);
  EXPECT_FALSE(store.Get(1).error().NotFound());  // a failed read is no missing row
  EXPECT_EQ(store.ListByStatus("x").error().message, "failed to list repos by status: " + cause);
  EXPECT_EQ(store.ListByUser("x").error().message, "failed to list repos by user: " + cause);
  EXPECT_EQ(CountByStatus(b.db).error().message, "failed to count repos by status: " + cause);
  // Every failed statement counts: two reads of one record, two lists and the counts.
  EXPECT_GE(storeErrors(metrics::StoreOperation::kRead), reads + 5);
  // The two writes are the failed `Create` and `Update`. At least that many are expected, not
  // exactly, as with the reads.
  EXPECT_GE(storeErrors(metrics::StoreOperation::kWrite), writes + 2);
}

TEST_P(StoreTest, CountsByStatusInByteOrder) {
  const Handle b = backend();
  model::Result<std::vector<std::pair<std::string, std::int64_t>>> counts = CountByStatus(b.db);
  ASSERT_OK(counts);
  // An empty table gives an empty list, not an error.
  EXPECT_TRUE(counts->empty());
  for (const char* status : {"err", "deployed", "err", "Zeta", "deployed", "err"}) {
    Created(b.db, "u", status);
  }
  counts = CountByStatus(b.db);
  ASSERT_OK(counts);
  // Byte order puts "Zeta" first because 'Z' (0x5A) is below 'd' (0x64); a collation that ignores
  // case would put it last. Statuses without rows do not appear.
  const std::vector<std::pair<std::string, std::int64_t>> want = {
      {"Zeta", 1}, {"deployed", 2}, {"err", 3}};
  EXPECT_EQ(*counts, want);
}

// Callers act on a failure's kind: a missing row, a row a unique key refuses, a database that
// cannot be reached, and anything else, on either backend. (A kConflict answers 409 where a
// failed statement answers 500: only a unique key's refusal is one.)
TEST_P(StoreTest, FailuresCarryTheirKind) {
  RepoStore& store = db_->Repos();
  EXPECT_EQ(store.Get(42).error().kind, model::ErrorKind::kNotFound);

  // The id is fixed at 7 so that running the same statement twice collides on the primary key.
  const std::string insert =
      "INSERT INTO repos (id, repo_url, status, user_id, type, created_at, updated_at)"
      " VALUES (7, 'u', 'deployed', 'me', 'nodejs', '2024-03-05 13:07:09+00:00',"
      " '2024-03-05 13:07:09+00:00')";
  ASSERT_OK(db_->Exec(insert, {}));
  model::Result<ExecResult> again = db_->Exec(insert, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, model::ErrorKind::kConflict) << again.error().message;
  // Any other constraint (here NOT NULL; a trigger's refusal alike) is no conflict.
  model::Result<ExecResult> incomplete = db_->Exec("INSERT INTO repos (id) VALUES (8)", {});
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().kind, model::ErrorKind::kInternal) << incomplete.error().message;

  // Both a read and a write are tried, since each has to report the lost connection as unavailable
  // and not as a missing row or a plain failed statement.
  const std::unique_ptr<Database> gone = Unreachable();
  model::Result<Repo> unreached = gone->Repos().Get(1);
  ASSERT_FALSE(unreached);
  EXPECT_EQ(unreached.error().kind, model::ErrorKind::kUnavailable) << unreached.error().message;
  Repo r{.user_id = "u"};
  model::Status written = gone->Repos().Create(r);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, model::ErrorKind::kUnavailable) << written.error().message;

  Exec(DropReposSql());
  // Row 7 was stored above, but with its table gone the read is an internal failure: the database
  // still answers, so it is neither unavailable nor a missing row.
  model::Result<Repo> no_table = store.Get(7);
  ASSERT_FALSE(no_table);
  EXPECT_EQ(no_table.error().kind, model::ErrorKind::kInternal) << no_table.error().message;
}

}  // namespace korvane::db::storetest
