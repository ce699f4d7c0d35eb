#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "internal/db/notification_rows.h"
#include "internal/db/sqlite/database.h"
#include "internal/db/sqlite/statement.h"
#include "internal/db/store_rows.h"

namespace korvane::db {

using model::Error;
using model::Result;
using model::Status;

namespace {

// The fan-out of a status write's event (rows::NoticeArgs): one pending delivery per
// subscription of the record, or server-wide, that takes the event, with the record as the
// write left it. It runs in the write's savepoint, so it sees that row; a write that changed
// nothing leaves no row with its updated_at, and so no delivery.
constexpr std::string_view kFanoutSql = R"(
	INSERT INTO notification_outbox (subscription_id, delivery_id, event, repo_id, repo_url,
		user_id, status, image_tag, deployment_number, deployment_kind, deployment_state,
		deployment_error, event_time, written_at, next_attempt_at)
	SELECT s.id, lower(hex(randomblob(16))), ?1, r.id, r.repo_url, r.user_id, r.status,
		r.image_tag,
		CASE ?2 WHEN 1 THEN COALESCE(d.number, 0) + 1 ELSE d.number END,
		CASE ?2 WHEN 1 THEN ?3 ELSE d.kind END,
		CASE ?2 WHEN 1 THEN 'running' WHEN 2 THEN ?4 ELSE d.state END,
		CASE ?2 WHEN 1 THEN NULL WHEN 2 THEN r.last_error ELSE d.error END,
		?5, ?6, ?6
	FROM repos r
	JOIN notification_subscriptions s ON s.repo_id = r.id OR s.repo_id IS NULL
	LEFT JOIN deployments d ON d.repo_id = r.id
		AND d.number = (SELECT MAX(number) FROM deployments WHERE repo_id = r.id)
	WHERE r.id = (CASE WHEN ?7 = 0 THEN last_insert_rowid() ELSE ?7 END)
		AND (?8 = '' OR r.updated_at = ?8)
		AND (instr(s.events, ',*,') > 0 OR instr(s.events, ',' || ?1 || ',') > 0)
)";

constexpr std::string_view kSubscribeSql = R"(
	INSERT INTO notification_subscriptions (repo_id, url, events, format, secret, created_at)
	SELECT ?1, ?2, ?3, ?4, ?5, ?6
	WHERE (SELECT COUNT(*) FROM notification_subscriptions WHERE repo_id = ?1) < ?7
		AND (SELECT COUNT(*) FROM notification_subscriptions WHERE repo_id IS NOT NULL) < ?8
)";

constexpr std::string_view kUnsubscribeSql =
    "DELETE FROM notification_subscriptions WHERE repo_id = ? AND id = ?";
constexpr std::string_view kServerWideSql =
    "SELECT id, url FROM notification_subscriptions WHERE repo_id IS NULL";
constexpr std::string_view kRemoveSql = "DELETE FROM notification_subscriptions WHERE id = ?";
constexpr std::string_view kAddServerWideSql = R"(
	INSERT OR IGNORE INTO notification_subscriptions (repo_id, url, events, format, secret,
		created_at)
	VALUES (NULL, ?, ',*,', 'json', '', ?)
)";

// The oldest pending delivery of each subscription (the index on state, subscription_id, id
// gives each head without reading the rest), due by `now`.
constexpr std::string_view kDueSql = R"(
	SELECT {}, {} FROM notification_outbox o
	JOIN notification_subscriptions s ON s.id = o.subscription_id
	WHERE o.id IN (SELECT MIN(id) FROM notification_outbox WHERE state = 'pending'
		GROUP BY subscription_id)
		AND o.next_attempt_at <= ?
	ORDER BY o.next_attempt_at, o.id LIMIT ?
)";

constexpr std::string_view kRecordSql = R"(
	UPDATE notification_outbox SET state = ?, attempts = attempts + 1, last_attempt_at = ?,
		next_attempt_at = ?, status_code = ?, answer = ?, claimed_by = NULL, lease_until = NULL
	WHERE id = ? AND state = 'pending'
)";

constexpr std::string_view kPruneSql = R"(
	DELETE FROM notification_outbox WHERE subscription_id = ?1 AND state <> 'pending'
		AND id NOT IN (SELECT id FROM notification_outbox
			WHERE subscription_id = ?1 AND state <> 'pending' ORDER BY id DESC LIMIT ?2)
)";

constexpr std::string_view kPendingSql = R"(
	SELECT subscription_id, COUNT(*) FROM notification_outbox WHERE state = 'pending'
	GROUP BY subscription_id ORDER BY subscription_id
)";

constexpr std::string_view kDropSql = R"(
	DELETE FROM notification_outbox WHERE subscription_id = ?1 AND state = 'pending'
		AND id NOT IN (SELECT id FROM notification_outbox
			WHERE subscription_id = ?1 AND state = 'pending' ORDER BY id DESC LIMIT ?2)
)";

std::unexpected<Error> fail(std::string_view operation, const Error& cause) {
  return std::unexpected(Error::Wrap(fmt::format("failed to {} notification", operation), cause));
}

// Column i of the statement's current row as rows::ScanDelivery reads it.
class Cells {
 public:
  explicit Cells(const Statement& stmt) : stmt_(stmt) {}
  [[nodiscard]] Result<std::optional<std::int64_t>> Int(int i) const {
    Result<Value> v = stmt_.Column(i);
    if (!v) return std::unexpected(v.error());
    if (const auto* n = std::get_if<std::int64_t>(&*v)) return *n;
    return std::optional<std::int64_t>{};
  }
  [[nodiscard]] Result<std::optional<std::string>> Text(int i) const {
    Result<Value> v = stmt_.Column(i);
    if (!v) return std::unexpected(v.error());
    if (auto* s = std::get_if<std::string>(&*v)) return std::move(*s);
    if (auto* b = std::get_if<Blob>(&*v)) return std::move(b->bytes);
    if (const auto* n = std::get_if<std::int64_t>(&*v)) return std::to_string(*n);
    return std::optional<std::string>{};
  }

 private:
  const Statement& stmt_;
};

// Every row of `sql` with `args`, each read by `scan`.
template <typename T, typename Scan>
Result<std::vector<T>> readAll(SqliteDatabase& db, std::string_view sql, std::span<const Arg> args,
                               Scan scan) {
  Result<Statement> stmt = db.Prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (Status bound = stmt->BindAll(args); !bound) return std::unexpected(bound.error());
  std::vector<T> out;
  for (;;) {
    Result<bool> row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    Result<T> item = scan(Cells(*stmt));
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

Result<Subscription> scanSubscription(const Cells& c) { return rows::ScanSubscription(c, 0); }

}  // namespace

Result<ExecResult> ExecNotified(SqliteDatabase& db, std::string_view sql, std::span<const Arg> args,
                                const Notice* notice, const model::Time& at, std::int64_t repo_id,
                                std::string_view stamp) {
  if (notice == nullptr) return db.Exec(sql, args);
  const std::string event_time = model::FormatRFC3339(at);
  const auto fanout = rows::NoticeArgs(*notice, event_time, at, repo_id, stamp);
  return db.ExecThen(sql, args, kFanoutSql, fanout);
}

class SqliteNotificationStore final : public NotificationStore {
 public:
  explicit SqliteNotificationStore(SqliteDatabase& db) : db_(&db) {}

  Status Subscribe(Subscription& s) const override {
    const std::string events = rows::EventsColumn(s.events);
    const std::string now = model::FormatStored(model::Time::Now());
    const Arg args[] = {s.repo_id.value_or(0),      std::string_view(s.url),
                        std::string_view(events),   std::string_view(s.format),
                        std::string_view(s.secret), std::string_view(now),
                        kMaxSubscriptionsPerRepo,   kMaxSubscriptions};
    Result<ExecResult> res = db_->Exec(kSubscribeSql, args);
    if (!res) return fail("create", res.error());
    if (res->rows_affected == 0) {
      return model::Fail(model::ErrorKind::kConflict, "notification limit reached");
    }
    s.id = res->last_insert_id;
    return {};
  }

  Result<std::vector<Subscription>> List(std::int64_t repo_id) const override {
    const std::string sql =
        fmt::format("SELECT {} FROM notification_subscriptions s WHERE repo_id = ? ORDER BY id",
                    rows::kSubscriptionColumns);
    const Arg args[] = {repo_id};
    Result<std::vector<Subscription>> out =
        readAll<Subscription>(*db_, sql, args, scanSubscription);
    if (!out) return fail("list", out.error());
    for (Subscription& s : *out) s.secret.clear();
    return out;
  }

  Result<std::optional<Subscription>> Get(std::int64_t repo_id, std::int64_t id) const override {
    const std::string sql =
        fmt::format("SELECT {} FROM notification_subscriptions s WHERE repo_id = ? AND id = ?",
                    rows::kSubscriptionColumns);
    const Arg args[] = {repo_id, id};
    Result<std::vector<Subscription>> out =
        readAll<Subscription>(*db_, sql, args, scanSubscription);
    if (!out) return fail("get", out.error());
    if (out->empty()) return std::optional<Subscription>{};
    out->front().secret.clear();
    return std::optional<Subscription>(std::move(out->front()));
  }

  Result<bool> Unsubscribe(std::int64_t repo_id, std::int64_t id) const override {
    const Arg args[] = {repo_id, id};
    Result<ExecResult> res = db_->Exec(kUnsubscribeSql, args);
    if (!res) return fail("delete", res.error());
    return res->rows_affected > 0;
  }

  Status SetServerWide(std::span<const std::string> urls) const override {
    Result<std::vector<std::pair<std::int64_t, std::string>>> have =
        readAll<std::pair<std::int64_t, std::string>>(
            *db_, kServerWideSql, {},
            [](const Cells& c) -> Result<std::pair<std::int64_t, std::string>> {
              auto id = c.Int(0);
              auto url = c.Text(1);
              if (!id) return std::unexpected(id.error());
              if (!url) return std::unexpected(url.error());
              return std::pair{id->value_or(0), url->value_or("")};
            });
    if (!have) return fail("list", have.error());
    for (const auto& [id, url] : *have) {
      if (std::find(urls.begin(), urls.end(), url) != urls.end()) continue;
      const Arg args[] = {id};
      if (Result<ExecResult> res = db_->Exec(kRemoveSql, args); !res) {
        return fail("delete", res.error());
      }
    }
    const std::string now = model::FormatStored(model::Time::Now());
    for (const std::string& url : urls) {
      const Arg args[] = {std::string_view(url), std::string_view(now)};
      if (Result<ExecResult> res = db_->Exec(kAddServerWideSql, args); !res) {
        return fail("create", res.error());
      }
    }
    return {};
  }

  Result<std::vector<Delivery>> Deliveries(std::int64_t subscription_id,
                                           std::int64_t limit) const override {
    const std::string sql = fmt::format(
        "SELECT {} FROM notification_outbox o WHERE subscription_id = ? ORDER BY id DESC LIMIT ?",
        rows::kDeliveryColumns);
    const Arg args[] = {subscription_id, limit};
    Result<std::vector<Delivery>> out =
        readAll<Delivery>(*db_, sql, args, [](const Cells& c) { return rows::ScanDelivery(c, 0); });
    if (!out) return fail("list", out.error());
    return out;
  }

  // One process holds the file: what it sends is what `busy` names, so nothing is leased.
  Result<std::vector<DueDelivery>> Claim(std::string_view, std::int64_t limit, std::int64_t,
                                         std::int64_t now,
                                         std::span<const std::int64_t> busy) const override {
    const std::string sql =
        fmt::format(kDueSql, rows::kDeliveryColumns, rows::kSubscriptionColumns);
    const Arg args[] = {now, limit + static_cast<std::int64_t>(busy.size())};
    Result<std::vector<DueDelivery>> due =
        readAll<DueDelivery>(*db_, sql, args, [](const Cells& c) -> Result<DueDelivery> {
          Result<Delivery> d = rows::ScanDelivery(c, 0);
          if (!d) return std::unexpected(d.error());
          Result<Subscription> s = rows::ScanSubscription(c, rows::kDeliveryColumnCount);
          if (!s) return std::unexpected(s.error());
          return DueDelivery{.delivery = std::move(*d), .subscription = std::move(*s)};
        });
    if (!due) return fail("claim", due.error());
    std::erase_if(*due, [&](const DueDelivery& d) {
      return std::find(busy.begin(), busy.end(), d.delivery.subscription_id) != busy.end();
    });
    if (due->size() > static_cast<std::size_t>(limit)) due->resize(static_cast<std::size_t>(limit));
    return due;
  }

  Result<bool> Record(std::int64_t id, std::string_view, const Attempt& a) const override {
    const Arg status = a.status_code ? Arg(*a.status_code) : Arg(std::monostate{});
    const Arg args[] = {std::string_view(a.state), a.at, a.next_attempt_at, status,
                        TextOrNull(a.answer),      id};
    Result<ExecResult> res = db_->Exec(kRecordSql, args);
    if (!res) return fail("record", res.error());
    if (res->rows_affected == 0) return false;
    if (a.state != kDeliveryPending) {
      const std::string sql = "SELECT subscription_id FROM notification_outbox WHERE id = ?";
      const Arg key[] = {id};
      Result<std::vector<std::int64_t>> sub =
          readAll<std::int64_t>(*db_, sql, key, [](const Cells& c) -> Result<std::int64_t> {
            auto v = c.Int(0);
            if (!v) return std::unexpected(v.error());
            return v->value_or(0);
          });
      if (!sub) return fail("record", sub.error());
      if (!sub->empty()) {
        const Arg prune[] = {sub->front(), kDeliveriesShown};
        if (Result<ExecResult> pruned = db_->Exec(kPruneSql, prune); !pruned) {
          return fail("record", pruned.error());
        }
      }
    }
    return true;
  }

  Status Release(std::string_view) const override { return {}; }

  Result<std::vector<std::pair<std::int64_t, std::int64_t>>> PendingCounts() const override {
    Result<std::vector<std::pair<std::int64_t, std::int64_t>>> out =
        readAll<std::pair<std::int64_t, std::int64_t>>(
            *db_, kPendingSql, {},
            [](const Cells& c) -> Result<std::pair<std::int64_t, std::int64_t>> {
              auto id = c.Int(0);
              auto n = c.Int(1);
              if (!id) return std::unexpected(id.error());
              if (!n) return std::unexpected(n.error());
              return std::pair{id->value_or(0), n->value_or(0)};
            });
    if (!out) return fail("count", out.error());
    return out;
  }

  Result<std::int64_t> DropOldest(std::int64_t subscription_id, std::int64_t keep) const override {
    const Arg args[] = {subscription_id, keep};
    Result<ExecResult> res = db_->Exec(kDropSql, args);
    if (!res) return fail("drop", res.error());
    return res->rows_affected;
  }

 private:
  SqliteDatabase* db_;
};

std::unique_ptr<NotificationStore> NewSqliteNotificationStore(SqliteDatabase& db) {
  return std::make_unique<SqliteNotificationStore>(db);
}

}  // namespace korvane::db
