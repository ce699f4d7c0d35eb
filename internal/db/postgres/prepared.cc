// PgConnection's statements, prepared once per connection.

#include <fmt/format.h>
#include <libpq-fe.h>

#include <string>
#include <utility>

#include "internal/db/postgres/pg.h"

namespace korvane::db {

using model::Result;

namespace {

// Statements worth preparing: the ones the stores run again and again. Utility statements
// (LISTEN, BEGIN, SET, DDL) run unprepared.
bool preparable(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() &&
         (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r' || sql[i] == '(')) {
    ++i;
  }
  std::string word;
  for (; i < sql.size() && word.size() < 7; ++i) {
    const char c = sql[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) break;
    word += static_cast<char>(c | 0x20);
  }
  return word == "select" || word == "insert" || word == "update" || word == "delete" ||
         word == "with" || word == "values";
}

}  // namespace

Result<const std::string*> PgConnection::prepared(std::string_view sql, std::size_t params) {
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    if (prepared_.size() >= kMaxPrepared || !preparable(sql)) return nullptr;
    std::string name = fmt::format("korvane_{}", next_name_++);
    std::string text(sql);
    // The parameters' types are left to the server, as for an unprepared statement.
    Result<PgResult> done = check(PQprepare(conn_, name.c_str(), text.c_str(), 0, nullptr));
    if (!done) return std::unexpected(done.error());
    pg_result* described = PQdescribePrepared(conn_, name.c_str());
    const int count = described == nullptr ? -1 : PQnparams(described);
    Result<PgResult> described_ok = check(described);
    if (!described_ok) return std::unexpected(described_ok.error());
    it = prepared_
             .emplace(std::move(text),
                      Named{.name = std::move(name), .params = static_cast<std::size_t>(count)})
             .first;
  }
  if (it->second.params != params) return nullptr;
  return &it->second.name;
}

bool PgConnection::forgetStalePlans() {
  // 26000: the statement is not there (a pooler dropped it); 0A000 "cached plan must not
  // change result type": a migration changed a table a statement reads.
  if (last_state_ != "26000" && last_state_ != "0A000") return false;
  last_state_.clear();
  if (PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;
  prepared_.clear();
  PQclear(PQexec(conn_, "DEALLOCATE ALL"));
  return true;
}

}  // namespace korvane::db
