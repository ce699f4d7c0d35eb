// The checked-out commit read from .git alone, against what git itself says, for each way a
// clone may hold it: loose objects, packed refs and a pack, a clone's pack with deltas, a
// detached HEAD.
#include "internal/worker/head_commit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/testsupport.h"

namespace korvane::worker {
namespace {

namespace fs = std::filesystem;

// The standard output of a shell command line, without its final line feed.
std::string output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class HeadCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(repo());
    ASSERT_EQ(git("init -q -b main"), 0);
    ASSERT_EQ(git("config user.name t"), 0);
    ASSERT_EQ(git("config user.email t@example.invalid"), 0);
  }
  int git(const std::string& args) const {
    return testsupport::Shell("git -C '" + repo().string() + "' " + args + " >/dev/null 2>&1");
  }
  // A commit touching one file, with `message` (given through a file: any bytes).
  void commit(const std::string& file, const std::string& message) {
    testsupport::WriteFile(repo() / file, message + "\n");
    testsupport::WriteFile(dir_.path() / "msg", message);
    ASSERT_EQ(git("add -A"), 0);
    ASSERT_EQ(git("commit -q -F '" + (dir_.path() / "msg").string() + "'"), 0);
  }
  // What git says of HEAD in `at`.
  HeadCommit expected(const fs::path& at) const {
    const std::string g = "git -C '" + at.string() + "' ";
    return {.hash = output(g + "rev-parse HEAD"), .subject = output(g + "log -1 --format=%s")};
  }
  void expectSame(const fs::path& at) const {
    model::Result<HeadCommit> read = ReadHeadCommit(at.string());
    ASSERT_TRUE(read) << read.error().message;
    const HeadCommit want = expected(at);
    EXPECT_EQ(read->hash, want.hash);
    EXPECT_EQ(read->subject, want.subject);
  }
  fs::path repo() const { return dir_.path() / "repo"; }

  testsupport::TempDir dir_;
};

TEST_F(HeadCommitTest, LooseObjectsThenPackedRefsAndAPack) {
  commit("a", "first commit");
  commit("b", "Second: a subject\nthat wraps\n\nand a body that is not shown");
  expectSame(repo());
  ASSERT_EQ(git("gc -q --aggressive"), 0);
  ASSERT_FALSE(fs::exists(repo() / ".git" / "refs" / "heads" / "main"));
  expectSame(repo());
}

TEST_F(HeadCommitTest, ClonesWithDeltasAndDetachedHeads) {
  // Many commits with long, nearly equal messages, repacked to invite deltas among them.
  const std::string long_text(2000, 'x');
  for (int i = 0; i < 30; ++i) commit("f", "change " + std::to_string(i) + "\n\n" + long_text);
  ASSERT_EQ(git("repack -adfq --window=250 --depth=50"), 0);
  const fs::path clone = dir_.path() / "clone";
  ASSERT_EQ(testsupport::Shell("git clone -q 'file://" + repo().string() + "' '" + clone.string() +
                               "' >/dev/null 2>&1"),
            0);
  expectSame(clone);
  // Each earlier commit, checked out detached: HEAD holds the hash itself.
  for (int back = 1; back < 30; back += 7) {
    ASSERT_EQ(testsupport::Shell("git -C '" + clone.string() + "' checkout -q --detach HEAD~" +
                                 std::to_string(back) + " 2>/dev/null; git -C '" + clone.string() +
                                 "' checkout -q --detach main~" + std::to_string(back) +
                                 " >/dev/null 2>&1"),
              0);
    SCOPED_TRACE(back);
    expectSame(clone);
  }
}

TEST_F(HeadCommitTest, WhatCannotBeReadIsAnError) {
  EXPECT_FALSE(ReadHeadCommit((dir_.path() / "nowhere").string()));
  EXPECT_FALSE(ReadHeadCommit(repo().string()));  // no commit yet: the ref is missing
  commit("a", "one");
  const std::string hash = expected(repo()).hash;
  // The object gone (a clone cut short): an error, never a guess.
  fs::remove(repo() / ".git" / "objects" / hash.substr(0, 2) / hash.substr(2));
  EXPECT_FALSE(ReadHeadCommit(repo().string()));
  testsupport::WriteFile(repo() / ".git" / "HEAD", "ref: refs/../../../etc/passwd\n");
  EXPECT_FALSE(ReadHeadCommit(repo().string()));
}

TEST(CleanSubjectTest, KeepsValidTextAndReplacesWhatCannotBeStoredOrShown) {
  const std::string cut = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Fix \"<b>\" & more", "Fix \"<b>\" & more"},
      {"F\xc3\xbcge \xf0\x9f\x9a\x80\tdone", "F\xc3\xbcge \xf0\x9f\x9a\x80\tdone"},
      {std::string("a\0b\x1b[31m\x7f", 9), "a" + cut + "b" + cut + "[31m" + cut},
      {"bad \xff\xc3 end", "bad " + cut + cut + " end"},
      {"\xed\xa0\x80 surrogate, \xc0\xaf overlong",
       cut + cut + cut + " surrogate, " + cut + cut + " overlong"},
      // Cut at a character's start, never inside one.
      {std::string(kMaxSubject - 1, 'x') + "\xc3\xbc", std::string(kMaxSubject - 1, 'x')},
      {std::string(kMaxSubject + 10, 'y'), std::string(kMaxSubject, 'y')},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanSubject(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace korvane::worker
