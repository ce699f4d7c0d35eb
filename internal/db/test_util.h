#pragma once

// Helpers for the tests of this folder: a private temp directory per test, a database with the
// schema of migrations/001_create_repos.sql, and a scoped working directory or time zone.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "internal/db/sqlite.h"
#include "internal/db/statement.h"

namespace korvane::db::testutil {

inline std::string MakeTempDir() {
  std::string tmpl = ::testing::TempDir() + "korvane-db-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return tmpl;
}

inline std::string SourceFile(const std::string& relative) {
  const char* root = std::getenv("KORVANE_SOURCE_DIR");
  return std::string(root ? root : ".") + "/" + relative;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Applies the service's own schema file.
inline void ApplySchema(Database& db) {
  const std::string schema = ReadAll(SourceFile("migrations/001_create_repos.sql"));
  ASSERT_FALSE(schema.empty()) << "schema file not found; is KORVANE_SOURCE_DIR set?";
  model::Status s = db.ExecBatch(schema);
  ASSERT_TRUE(s) << s.error().message;
}

// Changes the working directory for its lifetime.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedChdir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// Sets TZ for the process for its lifetime.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace korvane::db::testutil
