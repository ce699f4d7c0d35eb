#include "internal/cli/cli.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "internal/cli/build_info.h"
#include "internal/config/settings.h"
#include "tests/support/testsupport.h"

namespace korvane::cli {
namespace {

TEST(DecideTest, ArgumentsTable) {
  struct Case {
    std::vector<std::string_view> args;
    bool run;
    int exit_code;
    bool usage_out, version_out;
    std::string_view refused;  // the argument named on stderr, when one is refused
  };
  const Case cases[] = {
      {{}, true, 0, false, false, {}},
      {{"--help"}, false, 0, true, false, {}},
      {{"-h"}, false, 0, true, false, {}},
      {{"--version"}, false, 0, false, true, {}},
      {{"--help", "--version"}, false, 2, false, false, "--version"},
      {{"-h", "-h"}, false, 2, false, false, "-h"},
      {{"--version", "x"}, false, 2, false, false, "x"},
      {{"--bogus"}, false, 2, false, false, "--bogus"},
      {{"--bogus", "--help"}, false, 2, false, false, "--bogus"},
      {{"-v"}, false, 2, false, false, "-v"},
      {{"--HELP"}, false, 2, false, false, "--HELP"},
      {{"--help="}, false, 2, false, false, "--help="},
      {{""}, false, 2, false, false, ""},
      {{"serve"}, false, 2, false, false, "serve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.args.size() << " args, first " << (c.args.empty() ? "-" : c.args[0]));
    const Outcome o = Decide(c.args);
    EXPECT_EQ(o.run, c.run);
    EXPECT_EQ(o.exit_code, c.exit_code);
    EXPECT_EQ(o.out, c.usage_out ? Usage() : c.version_out ? VersionLine() + "\n" : "");
    EXPECT_EQ(o.err, c.exit_code == 2 ? "korvane: unknown argument " + std::string(c.refused) +
                                            "\nRun korvane --help for the settings.\n"
                                      : "");
  }
}

TEST(VersionTest, ProjectVersionAndRevision) {
  EXPECT_EQ(kVersion, KORVANE_VERSION);
  const std::string line = VersionLine();
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(korvane \d+\.\d+\.\d+ \(([0-9a-f]{12}(-dirty)?|unknown)\))")))
      << line;
  EXPECT_EQ(line, "korvane " + std::string(KORVANE_VERSION) + " (" + std::string(Revision()) + ")");
}

// The usage names every setting once, each with its default and its meaning, lines within 80
// columns.
TEST(UsageTest, ListsEverySettingWithDefault) {
  const std::string usage = Usage();
  std::set<std::string_view> names;
  for (const config::Setting& s : config::Settings()) {
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(names.insert(s.name).second) << "listed twice";
    EXPECT_FALSE(s.Shown().empty());
    EXPECT_FALSE(s.meaning.empty());
    EXPECT_NE(
        usage.find("  " + std::string(s.name) + " (default: " + std::string(s.Shown()) + ")\n"),
        std::string::npos);
    const std::string first_word(s.meaning.substr(0, s.meaning.find(' ')));
    EXPECT_NE(usage.find(first_word), std::string::npos);
  }
  for (std::size_t pos = 0, eol; (eol = usage.find('\n', pos)) != std::string::npos;
       pos = eol + 1) {
    EXPECT_LE(eol - pos, 80u) << usage.substr(pos, eol - pos);
  }
}

// Load reads the table (internal/config/settings.h), which --help lists; a variable the
// configuration module reads beside it must be in the table too, so --help cannot fall
// behind it.
TEST(UsageTest, CoversEveryVariableConfigReads) {
  std::set<std::string_view> listed;
  for (const config::Setting& s : config::Settings()) listed.insert(s.name);
  const std::filesystem::path dir = testsupport::SourceDir() / "internal/config";
  const std::regex read(R"(getEnv[A-Za-z]*\(\s*"([A-Z0-9_]+)\")");
  std::size_t found = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".cc") || name.ends_with("_test.cc")) continue;
    const std::string text = testsupport::ReadFile(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), read), end; it != end; ++it) {
      ++found;
      EXPECT_TRUE(listed.contains((*it)[1].str())) << (*it)[1].str() << " read in " << name;
    }
  }
  EXPECT_GT(found, 0u);  // the scan itself found the reads (RECONCILE_TICK's second look)
}

}  // namespace
}  // namespace korvane::cli
