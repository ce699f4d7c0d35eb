// The database on a small filesystem that fills up: writes fail with SQLite's own text, reads
// go on, and writes succeed again once space is freed; nothing written before is lost.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/reliability/harness.h"

namespace korvane::reliability {
namespace {

namespace fs = std::filesystem;

// A tmpfs of `size` mounted on a new directory; unmounted by the destructor.
class SmallFs {
 public:
  explicit SmallFs(const fs::path& at, const std::string& size) : at_(at) {
    fs::create_directory(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    error_ = mounted_ ? "" : std::strerror(errno);
  }
  ~SmallFs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

// Fills the filesystem holding `path` until a write fails for lack of space.
void fill(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::string block(4096, 'f');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
  }
  std::fclose(f);
}

TEST(DiskTest, FullDiskFailsWritesKeepsReadsAndRecovers) {
  Service svc;
  SmallFs small(svc.dir() / "small", "2m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.error();
  const StartOptions opts{.env = {{"MAX_WORKERS", "0"},
                                  {"RECONCILE_TICK", "3600"},
                                  {"DB_PATH", (svc.dir() / "small/korvane.db").string()}}};
  ASSERT_TRUE(svc.StartHealthy(opts)) << svc.Log();
  Client client(svc.port());
  std::map<std::int64_t, std::string> written;
  auto create = [&](int i) {
    return client.Request("POST", "/api/repos",
                          "{\"repo_url\":\"https://git.example/r" + std::to_string(i) +
                              ".git\",\"user_id\":\"disk\",\"type\":\"python\"}");
  };
  for (int i = 0; i < 50; ++i) {
    std::optional<Reply> r = create(i);
    ASSERT_TRUE(r && r->status == 201) << (r ? r->body : "no reply");
    written.emplace(std::stoll(testsupport::Field(r->body, "id")), r->body);
  }
  fill(svc.dir() / "small/filler");

  for (int i = 0; i < 3; ++i) {
    std::optional<Reply> r = create(1000 + i);
    ASSERT_TRUE(r) << "no reply; service " << (svc.RssKiB() > 0 ? "alive" : "gone") << "\n"
                   << svc.Log();
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "failed to create repo: database or disk is full\n");
  }
  auto expectAllThere = [&] {
    Client client(svc.port());  // a fresh connection: the service may have been restarted
    for (const auto& [id, body] : written) {
      std::optional<Reply> r = client.Request("GET", "/api/repos/" + std::to_string(id));
      ASSERT_TRUE(r) << "GET " << id << ": no reply; service "
                     << (svc.RssKiB() > 0 ? "alive" : "gone") << "\n"
                     << svc.Log();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, body);
    }
    std::optional<Reply> list = client.Request("GET", "/api/repos?user_id=disk");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->status, 200);
    std::size_t n = 0;
    for (std::size_t p = 0; (p = list->body.find("\"id\":", p)) != std::string::npos; ++p) ++n;
    EXPECT_EQ(n, written.size());
  };
  expectAllThere();
  EXPECT_TRUE(svc.Healthy());

  fs::remove(svc.dir() / "small/filler");
  for (int i = 0; i < 10; ++i) {
    std::optional<Reply> r = create(2000 + i);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201) << r->body;
    written.emplace(std::stoll(testsupport::Field(r->body, "id")), r->body);
  }
  expectAllThere();
  EXPECT_EQ(svc.Stop(), 0);
  EXPECT_EQ(IntegrityCheck(svc.dir() / "small/korvane.db"), "ok");
  EXPECT_EQ(CountRows(svc.dir() / "small/korvane.db"), 60);
  ASSERT_TRUE(svc.StartHealthy(opts)) << svc.Log();
  expectAllThere();
  EXPECT_TRUE(svc.Healthy());
  svc.Kill();
}

}  // namespace
}  // namespace korvane::reliability
