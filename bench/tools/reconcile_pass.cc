// reconcile_pass: times one reconciler pass over a large table against the same pass over a
// small one, with the service's store, schema and reconciler code.
//
//   reconcile_pass DIR MIGRATIONS_DIR DEPLOYED WAITING PASSES
//
// Builds two databases in DIR: "small.db" with WAITING rows in "need_to_deploy", and
// "large.db" with the same plus DEPLOYED rows in "deployed". Then runs PASSES passes on each,
// alternately, each on a fresh job queue (so every waiting ID is queued again), and prints
// the median time of a pass on each and their ratio. The pass logs one line per queued ID
// on stderr, as the service does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/db/store.h"
#include "internal/model/time.h"
#include "internal/reconciler/reconciler.h"
#include "internal/worker/job_queue.h"

namespace {

using namespace korvane;

// Inserts `count` rows with `status` in one transaction.
model::Status fill(db::Database& db, long count, const char* status) {
  if (count <= 0) return {};
  const std::string stamp = model::FormatStored(model::Time::Now());
  const std::string sql =
      "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(count) +
      ") INSERT INTO repos (repo_url, status, user_id, type, image_tag, last_error, created_at,"
      " updated_at) SELECT 'https://example.invalid/bench/r' || i || '.git', '" +
      status + "', 'user' || (i % 1000), 'nodejs', NULL, NULL, '" + stamp + "', '" + stamp +
      "' FROM n; COMMIT;";
  return db.ExecBatch(sql);
}

std::unique_ptr<db::Database> makeDb(const std::string& path, const std::string& migrations,
                                     long deployed, long waiting) {
  std::remove(path.c_str());
  std::remove((path + "-journal").c_str());
  std::unique_ptr<db::Database> database = db::Open(path);
  for (model::Status s : {db::Migrate(*database, migrations), fill(*database, deployed, "deployed"),
                          fill(*database, waiting, "need_to_deploy")}) {
    if (!s) {
      std::fprintf(stdout, "error %s\n", s.error().message.c_str());
      return nullptr;
    }
  }
  return database;
}

// One pass on a fresh queue; its time in milliseconds, or -1 on failure.
double timePass(db::Database& database) {
  worker::JobQueue jobs;
  reconciler::Reconciler r(database, jobs, std::chrono::hours(1));
  const auto t0 = std::chrono::steady_clock::now();
  const model::Status s = r.reconcile();
  const auto t1 = std::chrono::steady_clock::now();
  if (!s) return -1;
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s DIR MIGRATIONS_DIR DEPLOYED WAITING PASSES\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1], migrations = argv[2];
  const long deployed = std::atol(argv[3]), waiting = std::atol(argv[4]);
  const int passes = std::max(1, std::atoi(argv[5]));
  auto small = makeDb(dir + "/small.db", migrations, 0, waiting);
  auto large = makeDb(dir + "/large.db", migrations, deployed, waiting);
  if (!small || !large) return 1;
  std::vector<double> small_ms, large_ms;
  timePass(*small);  // warm both: connections opened, statements prepared, pages cached
  timePass(*large);
  for (int i = 0; i < passes; ++i) {
    small_ms.push_back(timePass(*small));
    large_ms.push_back(timePass(*large));
  }
  if (std::min(*std::min_element(small_ms.begin(), small_ms.end()),
               *std::min_element(large_ms.begin(), large_ms.end())) < 0) {
    std::printf("error pass failed\n");
    return 1;
  }
  const double s = median(small_ms), l = median(large_ms);
  std::printf("small_ms %.3f large_ms %.3f ratio %.3f\n", s, l, l / s);
  return 0;
}
