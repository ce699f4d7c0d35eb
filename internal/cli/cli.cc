#include "internal/cli/cli.h"

#include <fmt/format.h>

#include <cstdio>
#include <vector>

#include "internal/cli/build_info.h"
#include "internal/config/settings.h"

namespace korvane::cli {
namespace {

// Breaks `text` into lines of at most `width` characters (a longer word stands alone), each
// indented by `indent`.
void appendWrapped(std::string& out, std::string_view text, std::size_t indent, std::size_t width) {
  std::string line;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out.append(indent, ' ').append(line).push_back('\n');
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) out.append(indent, ' ').append(line).push_back('\n');
}

// What standard error says of an argument the command line cannot take.
std::string badArgument(std::string_view arg) {
  return fmt::format("korvane: unknown argument {}\nRun korvane --help for the settings.\n", arg);
}

}  // namespace

std::string VersionLine() { return fmt::format("korvane {} ({})", kVersion, Revision()); }

std::string Usage() {
  std::string out =
      "Usage: korvane [--help | -h | --version]\n"
      "\n"
      "Registers Git repositories over an HTTP JSON API and deploys each to a\n"
      "Kubernetes cluster with git, docker and kubectl. Without arguments it runs\n"
      "until SIGINT or SIGTERM; its settings come from the environment alone.\n"
      "\n"
      "Options:\n"
      "  --help, -h print this text and exit\n"
      "  --version  print the version and exit\n"
      "\n"
      "Settings (environment variables; an unset or empty one, or a number that does\n"
      "not parse, gives the default):\n";
  for (const config::Setting& s : config::Settings()) {
    out += fmt::format("  {} (default: {})\n", s.name, s.Shown());
    appendWrapped(out, s.meaning, 6, 80 - 6);
  }
  return out;
}

Outcome Decide(std::span<const std::string_view> args) {
  if (args.empty()) return Outcome{.run = true};
  const std::string_view first = args[0];
  const bool help = first == "--help" || first == "-h";
  if (!help && first != "--version") return Outcome{.exit_code = 2, .err = badArgument(first)};
  // Each option stands alone: whatever follows it is the argument not taken.
  if (args.size() > 1) return Outcome{.exit_code = 2, .err = badArgument(args[1])};
  return help ? Outcome{.out = Usage()} : Outcome{.out = VersionLine() + "\n"};
}

std::optional<int> HandleArguments(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const Outcome outcome = Decide(args);
  if (outcome.run) return std::nullopt;
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  std::fflush(stdout);
  return outcome.exit_code;
}

}  // namespace korvane::cli
