#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "embed/fixtures.h"
#include "tests/support/testsupport.h"

namespace korvane {
namespace {

// Each embedded file holds exactly the bytes of its source, NULs, quotes, backslashes and
// trigraph-like text included, under its path relative to the base.
TEST(EmbedTest, FilesKeepEveryByte) {
  const std::filesystem::path dir = testsupport::SourceDir() / "tests/embed/fixtures";
  for (const char* path : {"bytes.bin", "empty.txt", "sub/page.html"}) {
    SCOPED_TRACE(path);
    const std::string want = testsupport::ReadFile(dir / path);
    const std::optional<std::string_view> got = embedded::fixtures::Find(path);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(*got), want);
  }
  EXPECT_EQ(embedded::fixtures::Find("bytes.bin")->size(), 256u * 3 + 4);
}

TEST(EmbedTest, PathsInOrderAndUnknownPathsMissing) {
  const std::vector<std::string_view> paths(embedded::fixtures::Paths().begin(),
                                            embedded::fixtures::Paths().end());
  EXPECT_EQ(paths, (std::vector<std::string_view>{"bytes.bin", "empty.txt", "sub/page.html"}));
  for (const char* missing : {"", "page.html", "fixtures/bytes.bin", "/bytes.bin", "sub"}) {
    SCOPED_TRACE(missing);
    EXPECT_FALSE(embedded::fixtures::Find(missing).has_value());
  }
}

}  // namespace
}  // namespace korvane
