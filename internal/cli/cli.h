#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane::cli {

// "korvane <version> (<git revision>)": the project's version and the revision it was built
// from ("unknown" outside a git checkout; "-dirty" when tracked files had changes).
[[nodiscard]] std::string VersionLine();
// The usage text: the command line, then every setting of config::Settings() with its
// default and meaning.
[[nodiscard]] std::string Usage();

// What to do with the command line.
struct Outcome {
  bool run = false;  // no arguments: run the service, as without this module
  int exit_code = 0;
  std::string out{};  // for standard output
  std::string err{};  // for standard error
};

// Decides on the arguments after the program name: none runs the service; "--help" or "-h"
// prints the usage on stdout and exits 0; "--version" prints the version line and exits 0;
// anything else names the first argument it cannot take, and where to read the settings, on
// stderr and exits 2. Touches nothing: no file, no socket.
[[nodiscard]] Outcome Decide(std::span<const std::string_view> args);

// For main: Decide on argv[1..], then writes what it says to stdout and stderr. The exit
// status to end with, or nothing when the service is to run.
[[nodiscard]] std::optional<int> HandleArguments(int argc, const char* const* argv);

}  // namespace korvane::cli
