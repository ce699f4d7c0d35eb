// seed_repos: fills a service database before start, in one transaction, with the service's
// schema and its stored time format.
//
//   seed_repos DBFILE MIGRATIONS_DIR COUNT STATUS
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "internal/db/store.h"
#include "internal/model/time.h"

// Splices the arguments into one SQL batch whose recursive query makes the rows inside the
// database, then runs the migrations and that batch; exit status 2 means refused arguments, 1 a
// failed step.
int main(int argc, char** argv) {
  using namespace korvane;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s DBFILE MIGRATIONS_DIR COUNT STATUS\n", argv[0]);
    return 2;
  }
  const std::unique_ptr<db::Database> opened = db::Open(argv[1]);
  db::Database& database = *opened;
  const std::string stamp = model::FormatStored(model::Time::Now());
  const std::string status = argv[4];
  // The status is pasted into a quoted SQL literal, which a single quote would end early.
  if (status.find('\'') != std::string::npos) return 2;
  // COUNT 3 gives i = 1, 2, 3; 0 still gives row 1. Owners repeat every 1000 rows: row 1001 is
  // user1 again.
  const std::string sql =
      "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(std::atol(argv[3])) +
      ") INSERT INTO repos (repo_url, status, user_id, type, image_tag, last_error, created_at,"
      " updated_at) SELECT 'https://example.invalid/bench/r' || i || '.git', '" +
      status + "', 'user' || (i % 1000), 'nodejs', NULL, NULL, '" + stamp + "', '" + stamp +
      "' FROM n; COMMIT;";
  // Braced initializers run left to right, so the migrations precede the insert; both have run
  // before the first status is checked.
  for (model::Status s : {db::Migrate(database, argv[2]), database.ExecBatch(sql)}) {
    if (!s) {
      std::fprintf(stderr, "seed_repos: %s\n", s.error().message.c_str());
      return 1;
    }
  }
  return 0;
}
