#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/events/bus.h"
#include "internal/executor/line_splitter.h"
#include "internal/model/error.h"

namespace korvane::executor {

// Runs `cmd` (searched on PATH when it has no "/") with `args`, no shell, standard input
// from /dev/null, and turns every output line into a "log" event for `repo_id` with
// "message" and "stream" ("stdout" or "stderr"), put into `sink` (each waiting at most
// kSinkWait for room, then dropped; nothing once the sink is closed). Blocks until the child
// has ended and its output is read (at most kOutputGrace past the child's exit). The child
// leads a process group of its own (see process_groups.h); a stop request kills that group
// with SIGKILL, and what is left of it when the child has ended is killed too. Errors
// (unwrapped): "exit status N",
// "signal: <description>[ (core dumped)]", "exec: \"NAME\": executable file not found in $PATH",
// "fork/exec PATH: <system error>", "context canceled",
// "exec: \"NAME\": argument N contains a NUL byte" (nothing is started: the system would cut
// the argument there).
[[nodiscard]] model::Status RunCmd(std::stop_token stop, events::Subscription& sink,
                                   std::int64_t repo_id, const std::string& cmd,
                                   const std::vector<std::string>& args);

// How long one log event may wait for room in the sink before it is dropped.
inline constexpr std::chrono::milliseconds kSinkWait{5000};
// Once the child has exited, how long its output pipes may stay open (held by processes it
// started) before reading stops and the call returns.
inline constexpr std::chrono::milliseconds kOutputGrace{2000};

// One child for RunChild: what to run, what goes to its standard input and how its output
// lines are tagged.
struct ChildSpec {
  std::string cmd{};
  std::vector<std::string> args{};
  // Standard input: /dev/null when empty; else a pipe fed with this text, then closed. A
  // child that closes its input early is not an error.
  std::optional<std::string_view> stdin_text{};
  std::string_view tag_key{};     // "stream" or "source"
  std::string_view stdout_tag{};  // value of tag_key for standard output lines
  std::string_view stderr_tag{};  // ... and for standard error lines
  // Longest time the child may run (whole seconds; zero: no limit). A child still running
  // then is killed with its process group as on a stop, and the error is "timed out after
  // <N>s".
  std::chrono::seconds time_limit{};
  // "NAME=VALUE" entries added to the inherited environment (replacing a variable of that
  // name).
  std::vector<std::string> extra_env{};
  // Output lines show URL passwords as "***" (model::RedactURLsInText): for a child that may
  // print the URL it was given.
  bool redact_url_passwords = false;
};

// Why RunChild failed: at_start when no child ran (pipe, lookup, spawn, already stopped, an
// argument holding a NUL byte); timed_out when the time limit ended it.
struct ChildError {
  bool at_start = false;
  bool timed_out = false;
  model::Error error{};
};

// Starts the child (no shell, PATH searched like a shell, environment and working directory
// inherited, only descriptors 0-2 passed) as the leader of a new process group, recorded in
// the installed GroupFile while it runs, puts one "log" event per output line into `sink`,
// kills the group with SIGKILL on a stop request, and returns how it ended. Output still
// open kOutputGrace after the child exited is abandoned, and the rest of the group killed.
// Blocks the caller.
[[nodiscard]] std::expected<void, ChildError> RunChild(std::stop_token stop,
                                                       events::Subscription& sink,
                                                       std::int64_t repo_id, const ChildSpec& spec);

// RunCmd with a time limit and extra environment entries (see ChildSpec); the error tells a
// start failure and a timeout apart.
[[nodiscard]] std::expected<void, ChildError> RunCmdLimited(
    std::stop_token stop, events::Subscription& sink, std::int64_t repo_id, const std::string& cmd,
    const std::vector<std::string>& args, std::chrono::seconds time_limit,
    std::vector<std::string> extra_env = {});

// The result of a child from its wait status: none for exit status 0 (but "context canceled"
// when a kill had been sent), "exit status N", "signal: <description>[ (core dumped)]".
[[nodiscard]] model::Status ChildEnding(int wait_status, bool kill_sent);

}  // namespace korvane::executor
