// record_json: the cost of the record's JSON form per record, for URLs with and without a
// password, with the service's encoder.
//
//   record_json COUNT ROUNDS [FORM]
//
// Encodes COUNT records ROUNDS times for each URL form (only FORM when given: plain, scp,
// password) and prints the fastest round's nanoseconds
// per record of each form, one "form ns" line each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/model/repo.h"

namespace {

using namespace korvane;

double nsPerRecord(const model::Repo& repo, long count) {
  std::string out;
  const auto start = std::chrono::steady_clock::now();
  std::size_t total = 0;
  for (long i = 0; i < count; ++i) {
    out.clear();
    model::AppendJSON(out, repo);
    total += out.size();
  }
  const auto end = std::chrono::steady_clock::now();
  if (count > 0 && total == 0) std::abort();  // keeps the loop
  return std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: record_json COUNT ROUNDS [FORM]\n");
    return 2;
  }
  const long count = std::atol(argv[1]);
  const int rounds = std::atoi(argv[2]);
  const std::pair<const char*, const char*> forms[] = {
      {"plain", "https://github.com/example-org/example-app.git"},
      {"scp", "git@github.com:example-org/example-app.git"},
      {"password", "https://deploy:ghp_0123456789abcdef@github.com/example-org/example-app.git"},
  };
  for (const auto& [name, url] : forms) {
    if (argc == 4 && std::string(argv[3]) != name) continue;
    model::Repo repo{.id = 123456,
                     .repo_url = url,
                     .status = "deployed",
                     .user_id = "user-42",
                     .type = "nodejs",
                     .image_tag = "korvane/example-app-123456:latest",
                     .created_at = model::Time::Now(),
                     .updated_at = model::Time::Now()};
    std::vector<double> ns;
    for (int r = 0; r < rounds; ++r) ns.push_back(nsPerRecord(repo, count));
    std::sort(ns.begin(), ns.end());
    std::printf("%s %.1f\n", name, ns.front());  // the least disturbed round
  }
  return 0;
}
