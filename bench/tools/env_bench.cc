// env_bench: the app environment variables' figures for bench/run.
//
//   env_bench seed DBFILE MIGRATIONS_DIR KEYFILE ROWS
//                          ROWS secret variables (in apps of 500) sealed under the first key
//                          of KEYFILE, in a migrated database, before a start with a rotated
//                          key file
//   env_bench load PORT SECONDS
//                          one keep-alive connection: an app with 500 variables (half of them
//                          secret), then GET /api/repos/{id}/env back to back for SECONDS,
//                          then PATCH of 100 variables back to back for SECONDS; latency
//                          percentiles of each
// Results go to stdout as "key value" pairs on one line.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "http_conn.h"
#include "internal/appenv/keyring.h"
#include "internal/db/store.h"
#include "internal/model/time.h"

namespace {

using namespace korvane;
using bench::HttpConn;
using bench::NowNs;

double percentileMs(std::vector<std::int64_t>& v, double q) {
  if (v.empty()) return 0;
  const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()));
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[k] / 1e6;
}

int seed(const char* file, const char* migrations, const char* keyfile, long rows) {
  const std::unique_ptr<db::Database> database = db::Open(file);
  if (model::Status s = db::Migrate(*database, migrations); !s) {
    std::fprintf(stderr, "%s\n", s.error().message.c_str());
    return 1;
  }
  model::Result<appenv::Keyring> keys = appenv::Keyring::Read(keyfile);
  if (!keys) {
    std::fprintf(stderr, "%s\n", keys.error().message.c_str());
    return 1;
  }
  const std::string stamp = model::FormatStored(model::Time::Now());
  for (long at = 0; at < rows; at += 500) {
    const std::int64_t repo = at / 500 + 1;
    std::vector<db::EnvRow> set;
    for (long i = at; i < std::min(rows, at + 500); ++i) {
      const std::string name = "SECRET_" + std::to_string(i);
      set.push_back({.name = name,
                     .secret = true,
                     .value = keys->Seal(repo, name, "value-of-" + name).value()});
    }
    if (model::Status s = database->Env().Change(repo, set, {}, stamp); !s) {
      std::fprintf(stderr, "%s\n", s.error().message.c_str());
      return 1;
    }
  }
  std::printf("rows %ld\n", rows);
  return 0;
}

std::string request(const std::string& method, const std::string& target,
                    const std::string& body = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string patchOf(int from, int count, int round) {
  std::string body = "{\"set\":{";
  for (int i = from; i < from + count; ++i) {
    if (i > from) body += ',';
    body += "\"VAR_" + std::to_string(i) + "\":{\"value\":\"round-" + std::to_string(round) +
            "-value-of-variable-" + std::to_string(i) +
            "\",\"secret\":" + (i % 2 == 0 ? "true" : "false") + "}";
  }
  return body + "}}";
}

int load(int port, double seconds) {
  HttpConn conn(port);
  std::string body;
  if (conn.RoundTrip(request("POST", "/api/repos", R"({"repo_url":"https://b/a.git"})"), &body) !=
      201) {
    std::fprintf(stderr, "registration failed\n");
    return 1;
  }
  const std::string id = body.substr(body.find("\"id\":") + 5, body.find(',') - body.find(':') - 1);
  const std::string env = "/api/repos/" + id + "/env";
  if (conn.RoundTrip(request("PATCH", env, patchOf(0, 500, 0)), &body) != 200) {
    std::fprintf(stderr, "seeding PATCH failed: %s\n", body.c_str());
    return 1;
  }
  const std::string get = request("GET", env);
  std::vector<std::int64_t> gets;
  std::size_t bytes = 0;
  int bad = 0;
  for (const std::int64_t end = NowNs() + static_cast<std::int64_t>(seconds * 1e9);
       NowNs() < end;) {
    const std::int64_t t = NowNs();
    if (conn.RoundTrip(get, &body) != 200) ++bad;
    gets.push_back(NowNs() - t);
    bytes = body.size();
  }
  std::vector<std::int64_t> patches;
  int round = 1;
  for (const std::int64_t end = NowNs() + static_cast<std::int64_t>(seconds * 1e9); NowNs() < end;
       ++round) {
    const std::string patch = request("PATCH", env, patchOf((round * 100) % 500, 100, round));
    const std::int64_t t = NowNs();
    if (conn.RoundTrip(patch, &body) != 200) ++bad;
    patches.push_back(NowNs() - t);
  }
  const std::size_t n_get = gets.size();
  const std::size_t n_patch = patches.size();
  std::printf(
      "get_n %zu get_p50_ms %.3f get_p99_ms %.3f get_bytes %zu patch_n %zu patch_p50_ms %.3f "
      "patch_p99_ms %.3f bad %d\n",
      n_get, percentileMs(gets, 0.5), percentileMs(gets, 0.99), bytes, n_patch,
      percentileMs(patches, 0.5), percentileMs(patches, 0.99), bad);
  return bad == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "seed" && argc == 6) return seed(argv[2], argv[3], argv[4], std::atol(argv[5]));
  if (mode == "load" && argc == 4) return load(std::atoi(argv[2]), std::atof(argv[3]));
  std::fprintf(stderr, "usage: %s seed DBFILE MIGRATIONS_DIR KEYFILE ROWS | load PORT SECONDS\n",
               argv[0]);
  return 2;
}
