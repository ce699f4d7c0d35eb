#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/blocking_pool.h"
#include "internal/api/repos.h"
#include "internal/model/repo.h"
#include "tests/support/api_test_util.h"

namespace korvane::api {
namespace {

using namespace testutil;

// Counts the scopes of one test; each work item records the scope it ran in.
struct Scopes {
  std::atomic<int> opened{0};
  std::atomic<int> open{0};
};
thread_local int current_scope = 0;

class CountingScope final : public db::RepoStore::SharedReads {
 public:
  explicit CountingScope(Scopes& s) : s_(s), outer_(current_scope) {
    current_scope = ++s_.opened;
    ++s_.open;
  }
  ~CountingScope() override {
    --s_.open;
    current_scope = outer_;
  }

 private:
  Scopes& s_;
  int outer_;
};

// Work that waits together runs in one scope on one thread; work that comes alone runs
// without one; Join runs what is still queued.
TEST(ReadPoolTest, WorkWaitingTogetherSharesAScope) {
  Scopes scopes;
  ReadPool pool(1, [&] { return std::make_unique<CountingScope>(scopes); });
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch blocked(1);
  pool.Post([&] {
    blocked.count_down();
    released.wait();
  });
  blocked.wait();  // the only thread is busy: what follows waits together
  std::mutex mu;
  std::vector<int> ran_in;
  for (int i = 0; i < 5; ++i) {
    pool.Post([&] {
      std::lock_guard lock(mu);
      ran_in.push_back(current_scope);
    });
  }
  release.set_value();
  ASSERT_TRUE(testsupport::WaitFor([&] {
    std::lock_guard lock(mu);
    return ran_in.size() == 5;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(ran_in, std::vector<int>(5, ran_in.front()));
    EXPECT_NE(ran_in.front(), 0);
  }
  EXPECT_EQ(scopes.open, 0);
  const int before = scopes.opened;
  std::promise<int> alone;
  pool.Post([&] { alone.set_value(current_scope); });
  EXPECT_EQ(alone.get_future().get(), 0);  // a single item needs no shared transaction
  std::atomic<int> late{0};
  for (int i = 0; i < 20; ++i) pool.Post([&] { ++late; });
  pool.Join();
  EXPECT_EQ(late, 20);
  EXPECT_GE(scopes.opened, before);
  EXPECT_EQ(scopes.open, 0);
}

// A GET sent after a registration's 201 finds the record, while other reads keep the read
// pool's threads busy and batch the reads; its reply is the registration's own JSON.
TEST(ReadPoolTest, GetAfterCreatedSeesTheRecordUnderLoad) {
  TestServer s;
  Response first = Do(s.port(), "POST", "/api/repos",
                      R"({"repo_url":"https://h/first.git","user_id":"u","type":"go"})");
  ASSERT_EQ(first.status, 201);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 6; ++i) {
    readers.emplace_back([&] {
      while (!stop) (void)Do(s.port(), "GET", "/api/repos/1");
    });
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        const std::string body = R"({"repo_url":"https://h/r)" + std::to_string(w) + "-" +
                                 std::to_string(i) + R"(.git","user_id":"u<&>","type":"nodejs"})";
        Response created = Do(s.port(), "POST", "/api/repos", body);
        const std::size_t at = created.body.find("\"id\":");
        if (created.status != 201 || at == std::string::npos) {
          ++failures;
          continue;
        }
        const std::string id = std::to_string(std::atoll(created.body.c_str() + at + 5));
        Response read = Do(s.port(), "GET", "/api/repos/" + id);
        if (read.status != 200 || read.body != created.body) {
          ++failures;
          ADD_FAILURE() << id << ": " << read.status << " " << read.body;
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures, 0);
}

// The record's reply written straight into the body is the reply of its JSON text.
TEST(ReadPoolTest, RecordReplyIsTheJSONReply) {
  const model::Repo records[] = {
      {.id = 1, .repo_url = "https://h/a.git", .status = "deployed", .user_id = "u", .type = "go"},
      {.id = 9'000'000'000,
       .repo_url = "https://user:secret@h/a<b>&\"\\\n\xff\xe2\x80\xa8.git",
       .status = "failed",
       .user_id = std::string(3000, 'x'),
       .type = "python",
       .image_tag = "reg/app:1",
       .last_error = "exit status 1: \t<oops>",
       .created_at = {.unix_seconds = 1709644029, .nanos = 250'000'000, .offset_seconds = 3600},
       .updated_at = {.unix_seconds = 253402300800, .nanos = 7, .offset_seconds = -19800}},
      {},
  };
  for (const model::Repo& r : records) {
    for (unsigned status : {200u, 201u}) {
      const Reply want = JSONReply(model::ToJSON(r), status);
      const Reply got = RecordReply(r, status);
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(got.headers, want.headers);
      EXPECT_EQ(got.body, want.body);
    }
  }
}

}  // namespace
}  // namespace korvane::api
