// The settings' documentation agrees with the table the service loads them by: --help and
// README.md's Settings table name the same settings with the same defaults.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "internal/cli/cli.h"
#include "internal/config/settings.h"
#include "tests/support/testsupport.h"

namespace korvane::cli {
namespace {

// Name to default, as the table gives them.
std::map<std::string, std::string> tableDefaults(bool documented) {
  std::map<std::string, std::string> out;
  for (const config::Setting& s : config::Settings()) {
    out.emplace(s.name, documented ? s.Documented() : s.Shown());
  }
  return out;
}

// The rows "| `NAME` | default | meaning |" of the Settings section of a README, the default
// without its code quotes; a name listed twice is kept as "<twice>".
std::map<std::string, std::string> readmeDefaults(const std::string& readme) {
  std::map<std::string, std::string> out;
  const std::size_t start = readme.find("\n## Settings\n");
  if (start == std::string::npos) return out;
  const std::size_t end = readme.find("\n## ", start + 1);
  const std::string section = readme.substr(start, end - start);
  const std::regex row(R"(\n\| `([A-Z0-9_]+)` \| ([^|\n]*) \|)");
  for (std::sregex_iterator it(section.begin(), section.end(), row), last; it != last; ++it) {
    std::string value = (*it)[2].str();
    std::erase(value, '`');
    const auto [at, inserted] = out.emplace((*it)[1].str(), value);
    if (!inserted) at->second = "<twice>";
  }
  return out;
}

// Every "  NAME (default: ...)" line of the usage.
std::map<std::string, std::string> usageDefaults(const std::string& usage) {
  std::map<std::string, std::string> out;
  const std::regex line(R"(\n  ([A-Z0-9_]+) \(default: ([^\n]*)\)\n)");
  for (std::sregex_iterator it(usage.begin(), usage.end(), line), last; it != last; ++it) {
    out.emplace((*it)[1].str(), (*it)[2].str());
  }
  return out;
}

TEST(SettingsDocsTest, HelpListsTheTableDefaults) {
  EXPECT_EQ(usageDefaults(Usage()), tableDefaults(false));
}

// A setting added, renamed, dropped or given another default in the code and not in
// README.md (or the other way round) fails here.
TEST(SettingsDocsTest, ReadmeSettingsTableMatchesTheCode) {
  const std::string readme = testsupport::ReadFile(testsupport::SourceDir() / "README.md");
  ASSERT_FALSE(readme.empty());
  const std::map<std::string, std::string> documented = readmeDefaults(readme);
  const std::map<std::string, std::string> code = tableDefaults(true);
  for (const auto& [name, value] : code) {
    const auto it = documented.find(name);
    if (it == documented.end()) {
      ADD_FAILURE() << name << " is not in README.md's Settings table";
    } else {
      EXPECT_EQ(it->second, value) << "default of " << name << " in README.md";
    }
  }
  for (const auto& [name, value] : documented) {
    EXPECT_TRUE(code.contains(name)) << name << " is in README.md's Settings table only";
  }
}

// The settings file installed for systemd names settings only (commented "#NAME=value" lines
// or set ones).
TEST(SettingsDocsTest, SystemdSettingsFileNamesSettings) {
  const std::string file =
      testsupport::ReadFile(testsupport::SourceDir() / "packaging/korvane.env");
  ASSERT_FALSE(file.empty());
  const std::map<std::string, std::string> code = tableDefaults(false);
  const std::regex line(R"((^|\n)#?([A-Z][A-Z0-9_]*)=)");
  std::size_t named = 0;
  for (std::sregex_iterator it(file.begin(), file.end(), line), last; it != last; ++it) {
    ++named;
    EXPECT_TRUE(code.contains((*it)[2].str())) << (*it)[2].str();
  }
  EXPECT_GT(named, 0u);
}

// The parser itself: a README that differs in each way is told apart.
TEST(SettingsDocsTest, ReadmeRowsAreRead) {
  const std::string readme =
      "# x\n\n## Settings\n\n| Variable | Default | Meaning |\n|---|---|---|\n"
      "| `DB_PATH` | `./other.db` | file |\n| `HTTP_ADDR` | all interfaces | the | address |\n"
      "| `NEW_ONE` | `3` | new |\n| `NEW_ONE` | `4` | again |\n\n## HTTP API\n\n"
      "| `LATER` | `1` | outside the section |\n";
  const std::map<std::string, std::string> want = {
      {"DB_PATH", "./other.db"}, {"HTTP_ADDR", "all interfaces"}, {"NEW_ONE", "<twice>"}};
  EXPECT_EQ(readmeDefaults(readme), want);
}

}  // namespace
}  // namespace korvane::cli
