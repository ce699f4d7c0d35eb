/*
 * Tests port detection on Dockerfile texts and the reading of a Dockerfile from real directories
 * and links. Both tests are tables: the first pairs a text with its port, the second builds a
 * clone per case and expects either the file's text or an exact error message. A new rule is best
 * covered by another row.
 */
#include "internal/image/repo_dockerfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/testsupport.h"

namespace korvane::image {
namespace {

namespace fs = std::filesystem;

TEST(ExposedPortTest, FirstPortOfTheFirstExposeOfTheLastStage) {
  struct Case {
    std::string dockerfile;
    int want;
  };
  // The rows expecting 8080 cover ports that can't be read as well as missing ones; "${PORT:-80}"
  // isn't expanded to 80. In the row with "4321" the continued line belongs to RUN, so its EXPOSE
  // doesn't count, while the continued EXPOSE after it gives 7000.
  const Case cases[] = {
      {"FROM alpine\nEXPOSE 9090\n", 9090},
      {"FROM alpine\nexpose 3000 4000\nEXPOSE 5000\n", 3000},         // first port, first EXPOSE
      {"FROM a AS build\nEXPOSE 1111\nFROM b\nEXPOSE 2222\n", 2222},  // the last stage
      {"FROM a AS build\nEXPOSE 1111\nFROM b\n", 8080},               // the last exposes none
      {"FROM a\nEXPOSE 8443/tcp\n", 8443},
      {"FROM a\nEXPOSE 53/udp\n", 8080},
      {"FROM a\nEXPOSE $PORT\n", 8080},
      {"FROM a\nEXPOSE ${PORT:-80}\n", 8080},
      {"FROM a\nEXPOSE 8000-8010\n", 8080},
      {"FROM a\nEXPOSE 70000\n", 8080},
      {"FROM a\nEXPOSE 0\n", 8080},
      {"FROM a\n# EXPOSE 1234\nRUN echo \\\n  EXPOSE 4321\nEXPOSE \\\n  7000\n", 7000},
      {"FROM a\r\nEXPOSE 81\r\n", 81},
      {"FROM a\nEXPOSE\n", 8080},
      {"", 8080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dockerfile);
    EXPECT_EQ(ExposedPort(c.dockerfile), c.want);
  }
}

TEST(ReadRepoDockerfileTest, TakesAFileInsideTheCloneAndRefusesTheRest) {
  // A real, readable file, so the link to it is refused for its place and not for being absent. It
  // must outlive the cases, one of which captures it by reference.
  const testsupport::TempDir outside;
  testsupport::WriteFile(outside.path() / "Dockerfile", "FROM outside\n");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string want;  // the text, or the error
    bool ok;
  };
  // A link to nothing gets one of two errors, depending on whether its target would lie in the
  // clone. The relative link outside gives the same error whether or not its target exists.
  const Case cases[] = {
      {"a file", [](const fs::path& d) { testsupport::WriteFile(d / "Dockerfile", "FROM x\n"); },
       "FROM x\n", true},
      {"a link inside",
       [](const fs::path& d) {
         fs::create_directories(d / "docker");
         testsupport::WriteFile(d / "docker/Dockerfile.prod", "FROM y\n");
         // The target is relative to the link's own directory, the clone root.
         fs::create_symlink("docker/Dockerfile.prod", d / "Dockerfile");
       },
       "FROM y\n", true},
      {"none", [](const fs::path&) {}, "repository has no Dockerfile", false},
      {"a directory", [](const fs::path& d) { fs::create_directories(d / "Dockerfile"); },
       "repository has no Dockerfile", false},
      {"a link to nothing inside",
       [](const fs::path& d) { fs::create_symlink("missing", d / "Dockerfile"); },
       "repository has no Dockerfile", false},
      {"a link outside",
       [&](const fs::path& d) {
         fs::create_symlink(outside.path() / "Dockerfile", d / "Dockerfile");
       },
       "repository Dockerfile points outside the clone", false},
      {"a relative link outside",
       [](const fs::path& d) { fs::create_symlink("../../etc/passwd", d / "Dockerfile"); },
       "repository Dockerfile points outside the clone", false},
      {"a link to nothing outside",
       [](const fs::path& d) { fs::create_symlink("/nonexistent/Dockerfile", d / "Dockerfile"); },
       "repository Dockerfile points outside the clone", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case, since each of them wants the name Dockerfile for itself or absent.
    const testsupport::TempDir clone;
    c.make(clone.path());
    model::Result<std::string> got = ReadRepoDockerfile(clone.str());
    // Stops here on a mismatch, because the lines below read the value or the error according to
    // `ok`.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().message);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().message, c.want);
      EXPECT_TRUE(got.error().Is(model::ErrorKind::kInvalidInput));
    }
  }
}

}  // namespace
}  // namespace korvane::image
