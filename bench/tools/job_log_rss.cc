// Resident memory that the job log keeps for the last status of many repositories: feeds
// status events whose records carry large user ids (as a client may send), lets go of them on
// the sending side, and prints VmRSS before and after.
//   job_log_rss [REPOS=300] [USER_ID_BYTES=204800]
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "internal/events/event.h"
#include "internal/model/repo.h"
#include "internal/worker/job_log.h"

namespace {

long rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvane;
  const long repos = argc > 1 ? std::atol(argv[1]) : 300;
  const long user_bytes = argc > 2 ? std::atol(argv[2]) : 200 * 1024;
  worker::JobLog log;
  const long before = rssKiB();
  for (long id = 1; id <= repos; ++id) {
    const model::Repo repo{
        .id = id,
        .repo_url = "https://git.example/org/app-" + std::to_string(id) + ".git",
        .status = std::string(model::kStatusErr),
        .user_id =
            std::string(static_cast<std::size_t>(user_bytes), static_cast<char>('a' + id % 26)),
        .type = "nodejs",
        .image_tag = "korvane/app-" + std::to_string(id) + "-" + std::to_string(id) + ":latest",
        .last_error = "docker push failed: exit status 1"};
    log.Record(std::make_shared<const events::Event>(
        events::NewRepoEvent(repo, std::string(events::kDeployError))));
  }
  ::malloc_trim(0);  // what was freed goes back, so that VmRSS shows what is kept
  const long after = rssKiB();
  std::printf(
      "job_log_rss repos=%ld user_id_bytes=%ld rss_before_kib=%ld rss_after_kib=%ld "
      "kept_kib=%ld\n",
      repos, user_bytes, before, after, after - before);
  return 0;
}
