/*
 * Stores notification subscriptions and an outbox of deliveries, filled by the same transaction
 * that changes a repository. WriteNotified does the filling. Senders on several instances then
 * Claim due deliveries under a lease, and Record the result, which either schedules a retry or
 * finishes the delivery. Within a subscription the oldest pending delivery goes first and holds
 * back the later ones. Leases and due times are reckoned on the database server's clock, so the
 * instances need not agree on the time.
 */
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "internal/db/notification_rows.h"
#include "internal/db/postgres/database.h"
#include "internal/db/store_rows.h"

namespace korvane::db {

using model::Error;
using model::Result;
using model::Status;

namespace {

// The server's clock in Unix milliseconds: leases and turns of every instance on one clock.
#define KORVANE_PG_NOW_MS "(extract(epoch from clock_timestamp()) * 1000)::bigint"

// The fan-out of a status write's event (rows::NoticeArgs), right after the write in its
// transaction: one pending delivery per subscription of the record, or server-wide, that takes
// the event, with the record as the write left it. A write that changed nothing leaves no row
// with its updated_at, and so no delivery.
constexpr std::string_view kFanoutHead = R"(
	INSERT INTO notification_outbox (subscription_id, delivery_id, event, repo_id, repo_url,
		user_id, status, image_tag, deployment_number, deployment_kind, deployment_state,
		deployment_error, event_time, written_at, next_attempt_at)
	SELECT s.id, md5(random()::text || clock_timestamp()::text || s.id::text), $1::text, r.id,
		r.repo_url, r.user_id, r.status, r.image_tag,
		CASE $2::bigint WHEN 1 THEN COALESCE(d.number, 0) + 1 ELSE d.number END,
		CASE $2::bigint WHEN 1 THEN $3::text ELSE d.kind END,
		CASE $2::bigint WHEN 1 THEN 'running' WHEN 2 THEN $4::text ELSE d.state END,
		CASE $2::bigint WHEN 1 THEN NULL WHEN 2 THEN r.last_error ELSE d.error END,
		$5::text, $6::bigint, )" KORVANE_PG_NOW_MS R"(
	FROM repos r
	JOIN notification_subscriptions s ON s.repo_id = r.id OR s.repo_id IS NULL
	LEFT JOIN deployments d ON d.repo_id = r.id
		AND d.number = (SELECT MAX(number) FROM deployments WHERE repo_id = r.id)
	WHERE (strpos(s.events, ',*,') > 0 OR strpos(s.events, ',' || $1::text || ',') > 0)
		AND ($8::text = '' OR r.updated_at = $8::text) AND )";
// Appended to kFanoutHead when the id of the changed record is already known.
constexpr std::string_view kFanoutUpdated = "r.id = $7::bigint";
// The id as a subquery: computed once before the scan, so the record is found by its key
// (compared with a volatile call per row, every registration read the whole table).
constexpr std::string_view kFanoutCreated =
    "r.id = (SELECT currval(pg_get_serial_sequence('repos', 'id'))) AND $7::bigint = 0";

// Both limits are tested inside the insert, so a full list shows up as no returned id. With a
// per-repository limit of 3 and 3 rows present, 3 < 3 is false and nothing is inserted. The second
// count leaves out server-wide rows, which therefore use up none of the total.
constexpr std::string_view kSubscribeSql = R"(
	INSERT INTO notification_subscriptions (repo_id, url, events, format, secret, created_at)
	SELECT $1::bigint, $2::text, $3::text, $4::text, $5::text, $6::text
	WHERE (SELECT COUNT(*) FROM notification_subscriptions WHERE repo_id = $1::bigint) < $7::bigint
		AND (SELECT COUNT(*) FROM notification_subscriptions WHERE repo_id IS NOT NULL) < $8::bigint
	RETURNING id
)";

// Matching on the repository as well keeps one repository from deleting another's subscription by
// its id.
constexpr std::string_view kUnsubscribeSql =
    "DELETE FROM notification_subscriptions WHERE repo_id = $1 AND id = $2";
constexpr std::string_view kServerWideSql =
    "SELECT id, url FROM notification_subscriptions WHERE repo_id IS NULL";
constexpr std::string_view kRemoveSql = "DELETE FROM notification_subscriptions WHERE id = $1";
// The events value ',*,' is the wildcard that the fan-out searches for, so these subscriptions
// receive every event. A NULL repo_id makes them match any repository.
constexpr std::string_view kAddServerWideSql = R"(
	INSERT INTO notification_subscriptions (repo_id, url, events, format, secret, created_at)
	VALUES (NULL, $1, ',*,', 'json', '', $2) ON CONFLICT DO NOTHING
)";

// The oldest pending delivery of each subscription, taken when due and not held by a live
// lease. The lease and turn are checked on the outbox row itself, which the row lock makes
// PostgreSQL check again on the newest version: a head another instance claimed and committed
// meanwhile no longer qualifies, and one it is claiming now is skipped.
constexpr std::string_view kClaimSql = R"(
	WITH heads AS (
		SELECT DISTINCT ON (subscription_id) id FROM notification_outbox
		WHERE state = 'pending' ORDER BY subscription_id, id
	), due AS (
		SELECT o.id FROM notification_outbox o
		WHERE o.id IN (SELECT id FROM heads) AND o.state = 'pending'
			AND o.next_attempt_at <= )" KORVANE_PG_NOW_MS R"(
			AND (o.lease_until IS NULL OR o.lease_until < )" KORVANE_PG_NOW_MS R"()
			AND NOT (o.subscription_id = ANY($4::bigint[]))
		ORDER BY o.next_attempt_at, o.id LIMIT $2
		FOR UPDATE SKIP LOCKED
	), claimed AS (
		UPDATE notification_outbox o SET claimed_by = $1,
			lease_until = )" KORVANE_PG_NOW_MS R"( + $3::bigint
		FROM due WHERE o.id = due.id
		RETURNING o.*
	)
	SELECT {}, {} FROM claimed o JOIN notification_subscriptions s ON s.id = o.subscription_id
	ORDER BY o.next_attempt_at, o.id
)";

// $5: the wait before the next attempt, counted on the server's clock.
constexpr std::string_view kRecordSql = R"(
	UPDATE notification_outbox SET state = $3, attempts = attempts + 1, last_attempt_at = $4,
		next_attempt_at = )" KORVANE_PG_NOW_MS
                                        R"( + $5::bigint, status_code = $6, answer = $7,
		claimed_by = NULL, lease_until = NULL
	WHERE id = $1 AND claimed_by = $2 AND state = 'pending'
	RETURNING subscription_id
)";

// Trims finished deliveries to the newest $2. Pending ones are neither deleted nor counted.
constexpr std::string_view kPruneSql = R"(
	DELETE FROM notification_outbox WHERE subscription_id = $1 AND state <> 'pending'
		AND id NOT IN (SELECT id FROM notification_outbox
			WHERE subscription_id = $1 AND state <> 'pending' ORDER BY id DESC LIMIT $2)
)";

// Clears the lease without touching attempts or next_attempt_at, so another instance can take the
// delivery as soon as it is due instead of waiting for the lease to run out.
constexpr std::string_view kReleaseSql = R"(
	UPDATE notification_outbox SET claimed_by = NULL, lease_until = NULL
	WHERE claimed_by = $1 AND state = 'pending'
)";

// A subscription with nothing pending has no row here, rather than a count of 0.
constexpr std::string_view kPendingSql = R"(
	SELECT subscription_id, COUNT(*) FROM notification_outbox WHERE state = 'pending'
	GROUP BY subscription_id ORDER BY subscription_id
)";

// Removes pending deliveries whether leased or not. If one is dropped while being sent, the later
// Record finds no row and returns false.
constexpr std::string_view kDropSql = R"(
	DELETE FROM notification_outbox WHERE subscription_id = $1 AND state = 'pending'
		AND id NOT IN (SELECT id FROM notification_outbox
			WHERE subscription_id = $1 AND state = 'pending' ORDER BY id DESC LIMIT $2)
)";

#undef KORVANE_PG_NOW_MS

std::unexpected<Error> fail(std::string_view operation, const Error& cause) {
  return std::unexpected(Error::Wrap(fmt::format("failed to {} notification", operation), cause));
}

// Column i of one result row as rows::ScanDelivery reads it.
class Cells {
 public:
  // Keeps a reference to the result, so a Cells must not outlive it. readAll makes one per row and
  // uses it at once.
  Cells(const PgResult& result, int row) : result_(result), row_(row) {}
  [[nodiscard]] Result<std::optional<std::int64_t>> Int(int i) const {
    // NULL has to be caught before the integer is parsed, so that it becomes an empty optional.
    if (result_.IsNull(row_, i)) return std::optional<std::int64_t>{};
    Result<std::int64_t> v = result_.Int64(row_, i);
    if (!v) return std::unexpected(v.error());
    return *v;
  }
  [[nodiscard]] Result<std::optional<std::string>> Text(int i) const {
    return result_.OptionalText(row_, i);
  }

 private:
  const PgResult& result_;
  int row_;
};

// Turns each row into a T with scan. A failed query or a single unreadable row fails the whole
// read, so callers never get a partial list. Taking the Result itself lets a call to Exec be
// passed straight in, as the temporary lives until readAll returns.
template <typename T, typename Scan>
Result<std::vector<T>> readAll(const Result<PgResult>& result, Scan scan) {
  if (!result) return std::unexpected(result.error());
  std::vector<T> out;
  for (int row = 0; row < result->Rows(); ++row) {
    Result<T> item = scan(Cells(*result, row));
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

Result<Subscription> scanSubscription(const Cells& c) { return rows::ScanSubscription(c, 0); }

Result<std::pair<std::int64_t, std::int64_t>> scanPair(const Cells& c) {
  auto a = c.Int(0);
  auto b = c.Int(1);
  if (!a) return std::unexpected(a.error());
  if (!b) return std::unexpected(b.error());
  return std::pair{a->value_or(0), b->value_or(0)};
}

// Writes the ids as a PostgreSQL array literal: 3 and 7 become {3,7}. No ids give {}, which
// matches nothing in ANY and so excludes no subscription. In the format string the doubled braces
// are literal ones and the inner pair is the placeholder.
std::string arrayText(std::span<const std::int64_t> ids) {
  return fmt::format("{{{}}}", fmt::join(ids, ","));
}

}  // namespace

// Without a notice this is a plain write. Otherwise the fan-out runs after it and copies the
// record as just written. For a notice that starts a deployment the number is one past the latest,
// so 4 becomes 5, and a repository without deployments gets 1.
Result<PgResult> WriteNotified(PgDatabase& pg, std::string_view sql, std::span<const Arg> args,
                               const Notice* notice, const model::Time& at, std::int64_t repo_id,
                               std::string_view stamp) {
  if (notice == nullptr) return pg.Write(sql, args);
  static const std::string kUpdated = std::string(kFanoutHead) + std::string(kFanoutUpdated);
  static const std::string kCreated = std::string(kFanoutHead) + std::string(kFanoutCreated);
  const std::string event_time = model::FormatRFC3339(at);
  const auto fanout = rows::NoticeArgs(*notice, event_time, at, repo_id, stamp);
  // An id of 0 stands for a record that sql has just inserted. Its id is then read with currval,
  // which is known only to the session that did the insert, so both statements must share a
  // connection.
  return pg.WriteThen(sql, args, repo_id == 0 ? kCreated : kUpdated, fanout);
}

class PgNotificationStore final : public NotificationStore {
 public:
  explicit PgNotificationStore(PgDatabase& pg) : pg_(pg) {}

  // Fills in s.id only on success. Reaching a limit is reported as a conflict, apart from database
  // errors.
  Status Subscribe(Subscription& s) const override {
    const std::string events = rows::EventsColumn(s.events);
    const std::string now = model::FormatStored(model::Time::Now());
    const Arg args[] = {s.repo_id.value_or(0),      std::string_view(s.url),
                        std::string_view(events),   std::string_view(s.format),
                        std::string_view(s.secret), std::string_view(now),
                        kMaxSubscriptionsPerRepo,   kMaxSubscriptions};
    Result<PgResult> res = pg_.Write(kSubscribeSql, args);
    if (!res) return fail("create", res.error());
    if (res->Rows() == 0) {
      return model::Fail(model::ErrorKind::kConflict, "notification limit reached");
    }
    Result<std::int64_t> id = res->Int64(0, 0);
    if (!id) return fail("create", id.error());
    s.id = *id;
    return {};
  }

  Result<std::vector<Subscription>> List(std::int64_t repo_id) const override {
    // The alias s is needed because the same column list is used in kClaimSql, where the table is
    // joined under that name.
    const std::string sql =
        fmt::format("SELECT {} FROM notification_subscriptions s WHERE repo_id = $1 ORDER BY id",
                    rows::kSubscriptionColumns);
    const Arg args[] = {repo_id};
    Result<std::vector<Subscription>> out =
        readAll<Subscription>(pg_.pool().Exec(sql, args), scanSubscription);
    if (!out) return fail("list", out.error());
    // Secrets are blanked before subscriptions are handed out here and in Get. Claim leaves them
    // in place.
    for (Subscription& s : *out) s.secret.clear();
    return out;
  }

  Result<std::optional<Subscription>> Get(std::int64_t repo_id, std::int64_t id) const override {
    const std::string sql =
        fmt::format("SELECT {} FROM notification_subscriptions s WHERE repo_id = $1 AND id = $2",
                    rows::kSubscriptionColumns);
    const Arg args[] = {repo_id, id};
    Result<std::vector<Subscription>> out =
        readAll<Subscription>(pg_.pool().Exec(sql, args), scanSubscription);
    if (!out) return fail("get", out.error());
    if (out->empty()) return std::optional<Subscription>{};
    out->front().secret.clear();
    return std::optional<Subscription>(std::move(out->front()));
  }

  Result<bool> Unsubscribe(std::int64_t repo_id, std::int64_t id) const override {
    const Arg args[] = {repo_id, id};
    Result<PgResult> res = pg_.Write(kUnsubscribeSql, args);
    if (!res) return fail("delete", res.error());
    return res->Affected() > 0;
  }

  // Makes the server-wide subscriptions match urls. With a and b stored and b and c wanted, a is
  // removed, b keeps its row and id, and c is added. An empty list removes them all. Each change
  // is its own write, so after an error the earlier ones remain, and calling again carries on from
  // there.
  Status SetServerWide(std::span<const std::string> urls) const override {
    Result<PgResult> listed = pg_.pool().Exec(kServerWideSql);
    Result<std::vector<std::pair<std::int64_t, std::string>>> have =
        readAll<std::pair<std::int64_t, std::string>>(
            listed, [](const Cells& c) -> Result<std::pair<std::int64_t, std::string>> {
              auto id = c.Int(0);
              auto url = c.Text(1);
              if (!id) return std::unexpected(id.error());
              if (!url) return std::unexpected(url.error());
              return std::pair{id->value_or(0), url->value_or("")};
            });
    if (!have) return fail("list", have.error());
    for (const auto& [id, url] : *have) {
      // Deleting and adding again would give an unchanged URL a new id, cutting it off from the
      // deliveries already queued under the old one.
      if (std::find(urls.begin(), urls.end(), url) != urls.end()) continue;
      const Arg args[] = {id};
      if (Result<PgResult> res = pg_.Write(kRemoveSql, args); !res) {
        return fail("delete", res.error());
      }
    }
    const std::string now = model::FormatStored(model::Time::Now());
    for (const std::string& url : urls) {
      const Arg args[] = {std::string_view(url), std::string_view(now)};
      if (Result<PgResult> res = pg_.Write(kAddServerWideSql, args); !res) {
        return fail("create", res.error());
      }
    }
    return {};
  }

  // Newest first, with pending and finished deliveries together.
  Result<std::vector<Delivery>> Deliveries(std::int64_t subscription_id,
                                           std::int64_t limit) const override {
    const std::string sql = fmt::format(
        "SELECT {} FROM notification_outbox o WHERE subscription_id = $1 "
        "ORDER BY id DESC LIMIT $2",
        rows::kDeliveryColumns);
    const Arg args[] = {subscription_id, limit};
    Result<std::vector<Delivery>> out = readAll<Delivery>(
        pg_.pool().Exec(sql, args), [](const Cells& c) { return rows::ScanDelivery(c, 0); });
    if (!out) return fail("list", out.error());
    return out;
  }

  // Leases up to limit due deliveries to instance, at most one per subscription and none for those
  // in busy. If delivery 10 waits for a retry in a minute and 11 of the same subscription is due
  // now, neither is returned, since only the oldest pending one is considered. A delivery whose
  // lease ran out can be claimed again, so the same one may be handed out twice.
  Result<std::vector<DueDelivery>> Claim(std::string_view instance, std::int64_t limit,
                                         std::int64_t lease_ms, std::int64_t,
                                         std::span<const std::int64_t> busy) const override {
    // The two placeholders take the delivery columns first and the subscription columns second,
    // and the scan below relies on that order.
    static const std::string kSql =
        fmt::format(kClaimSql, rows::kDeliveryColumns, rows::kSubscriptionColumns);
    const std::string ids = arrayText(busy);
    const Arg args[] = {instance, limit, lease_ms, std::string_view(ids)};
    Result<std::vector<DueDelivery>> due = readAll<DueDelivery>(
        pg_.pool().Exec(kSql, args), [](const Cells& c) -> Result<DueDelivery> {
          Result<Delivery> d = rows::ScanDelivery(c, 0);
          if (!d) return std::unexpected(d.error());
          // Subscription columns start right after the delivery columns, hence the offset.
          Result<Subscription> s = rows::ScanSubscription(c, rows::kDeliveryColumnCount);
          if (!s) return std::unexpected(s.error());
          return DueDelivery{.delivery = std::move(*d), .subscription = std::move(*s)};
        });
    if (!due) return fail("claim", due.error());
    return due;
  }

  // Returns false when the delivery is no longer pending or no longer claimed by this instance,
  // and the result is then not stored. Only the claim is checked, not the lease time, so a late
  // result still counts if nobody else has taken the delivery.
  Result<bool> Record(std::int64_t id, std::string_view instance, const Attempt& a) const override {
    const Arg status = a.status_code ? Arg(*a.status_code) : Arg(std::monostate{});
    // Only the length of the wait is sent, and the server adds it to its own clock. With at 1000
    // and next_attempt_at 6000 that is 5000 ms, however far this instance's clock is off. A next
    // attempt that lies in the past becomes 0, due at once.
    const std::int64_t wait = std::max<std::int64_t>(0, a.next_attempt_at - a.at);
    const Arg args[] = {id,   instance, std::string_view(a.state), a.at,
                        wait, status,   TextOrNull(a.answer)};
    Result<PgResult> res = pg_.Write(kRecordSql, args);
    if (!res) return fail("record", res.error());
    if (res->Rows() == 0) return false;
    // Only a finished delivery adds to the history that kPruneSql trims, so a retry skips this
    // step.
    if (a.state != kDeliveryPending) {
      Result<std::int64_t> sub = res->Int64(0, 0);
      if (!sub) return fail("record", sub.error());
      const Arg prune[] = {*sub, kDeliveriesShown};
      if (Result<PgResult> pruned = pg_.Write(kPruneSql, prune); !pruned) {
        return fail("record", pruned.error());
      }
    }
    return true;
  }

  // Gives up all pending deliveries claimed under this instance name. A Record for one of them
  // afterwards returns false.
  Status Release(std::string_view instance) const override {
    const Arg args[] = {instance};
    if (Result<PgResult> res = pg_.Write(kReleaseSql, args); !res) {
      return fail("release", res.error());
    }
    return {};
  }

  Result<std::vector<std::pair<std::int64_t, std::int64_t>>> PendingCounts() const override {
    Result<std::vector<std::pair<std::int64_t, std::int64_t>>> out =
        readAll<std::pair<std::int64_t, std::int64_t>>(pg_.pool().Exec(kPendingSql), scanPair);
    if (!out) return fail("count", out.error());
    return out;
  }

  // Deletes all but the newest keep pending deliveries and returns how many went. With ids 4, 5
  // and 6 pending and keep 2, delivery 4 is deleted and the result is 1.
  Result<std::int64_t> DropOldest(std::int64_t subscription_id, std::int64_t keep) const override {
    const Arg args[] = {subscription_id, keep};
    Result<PgResult> res = pg_.Write(kDropSql, args);
    if (!res) return fail("drop", res.error());
    return res->Affected();
  }

 private:
  // Not owned, so the database must outlive the store.
  PgDatabase& pg_;
};

std::unique_ptr<NotificationStore> NewPgNotificationStore(PgDatabase& pg) {
  return std::make_unique<PgNotificationStore>(pg);
}

}  // namespace korvane::db
