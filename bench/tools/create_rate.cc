// Measures registrations through the store: THREADS threads call RepoStore::Create back to back
// for SECONDS on a fresh database file, then the rows are counted. Run it from the repository
// root so that ./migrations holds the schema:
//
//   create_rate DBFILE [THREADS=64] [SECONDS=3]

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/store.h"

namespace korvane::db {
namespace {

int run(const std::string& path, int threads, double seconds) {
  ::unlink(path.c_str());
  ::unlink((path + "-journal").c_str());
  Database db(path);
  if (model::Status s = Migrate(db); !s) {
    std::fprintf(stderr, "%s\n", s.error().message.c_str());
    return 1;
  }
  RepoStore store(db);
  std::atomic<bool> go{false};
  std::atomic<long> created{0};
  std::atomic<long> failed{0};
  const auto deadline_after = std::chrono::duration<double>(seconds);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      const auto end = std::chrono::steady_clock::now() + deadline_after;
      while (std::chrono::steady_clock::now() < end) {
        model::Repo r{.repo_url = "https://example.invalid/a.git",
                      .status = "need_to_deploy",
                      .user_id = "u" + std::to_string(t),
                      .type = "nodejs"};
        if (model::Status s = store.Create(r); s) {
          ++created;
        } else if (failed++ == 0) {
          std::fprintf(stderr, "first failure: %s\n", s.error().message.c_str());
        }
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  go = true;
  for (std::thread& w : workers) w.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  long rows = -1;  // every row made here is waiting to deploy
  if (auto listed = store.ListByStatus("need_to_deploy"); listed) {
    rows = static_cast<long>(listed->size());
  }
  std::printf("Create, %3d threads: %10.0f creates/s  (%ld in %.2fs; failures %ld; rows %ld)\n",
              threads, created.load() / elapsed, created.load(), elapsed, failed.load(), rows);
  return failed.load() == 0 && rows == created.load() ? 0 : 1;
}

}  // namespace
}  // namespace korvane::db

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DBFILE [THREADS=64] [SECONDS=3]\n", argv[0]);
    return 2;
  }
  const int threads = argc > 2 ? std::atoi(argv[2]) : 64;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 3;
  return korvane::db::run(argv[1], threads, seconds);
}
