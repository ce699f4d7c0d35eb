/*
 * Gives tests a file system and an environment they can change without disturbing one another, and
 * turns queued log events into plain values. ScopedEnv saves and restores a variable, and
 * PathPrefix builds on it for PATH. DrainLogs empties a sink, after which Messages filters what it
 * returned. Failed setup steps are mostly reported as test failures without stopping the caller.
 */
#include "internal/executor/test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace korvane::executor::testutil {

std::string MakeTempDir() {
  std::string pattern = ::testing::TempDir() + "korvane-exec-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return pattern;
}

void WriteFile(const std::string& path, std::string_view text, unsigned mode) {
  {
    // The block closes the stream before the mode is set. The separate chmod is needed because the
    // stream cannot choose a mode and an existing file keeps its old one.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) ADD_FAILURE() << "cannot write " << path;
  }
  ::chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

bool Exists(const std::string& path) {
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before the change, as setenv may invalidate the pointer. An unset
  // variable leaves old_ empty, which makes the destructor unset it again.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

namespace {
std::string prefixed(const std::string& dir) {
  const char* old = std::getenv("PATH");
  // With "/t" and an old value of "/bin" this gives "/t:/bin". An empty old value adds no colon,
  // because an empty PATH element means the current directory.
  return old != nullptr && *old != '\0' ? dir + ":" + old : dir;
}
}  // namespace

PathPrefix::PathPrefix(const std::string& dir) : env_("PATH", prefixed(dir)) {}

std::vector<LogLine> DrainLogs(events::Subscription& sink) {
  std::vector<LogLine> out;
  // TryPop ends the loop once the queue is empty, so events pushed later are left for another
  // call.
  while (std::optional<events::EventPtr> event = sink.TryPop()) {
    const events::Event& ev = **event;
    EXPECT_EQ(ev.type, "log");
    EXPECT_EQ(ev.data.size(), 2u);
    LogLine line;
    for (const auto& [key, value] : ev.data) {
      const std::string* text = std::get_if<std::string>(&value);
      if (text == nullptr) {
        ADD_FAILURE() << "non-text value under " << key;
        continue;
      }
      if (key == "message") {
        line.message = *text;
      } else {
        line.tag_key = key;
        line.tag = *text;
      }
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> Messages(const std::vector<LogLine>& lines, std::string_view tag) {
  std::vector<std::string> out;
  for (const LogLine& line : lines) {
    if (line.tag == tag) out.push_back(line.message);
  }
  return out;
}

}  // namespace korvane::executor::testutil
