#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/events/bus.h"
#include "internal/model/error.h"

namespace korvane::executor {

// Runs `cmd` (searched on PATH when it has no "/") with `args`, no shell, standard input
// from /dev/null, and turns every output line into a "log" event for `repo_id` with
// "message" and "stream" ("stdout" or "stderr"), put into `sink` (waiting for room, never
// after it closed). Blocks until the child has ended and both streams are read. A stop
// request kills the child with SIGKILL. Errors (unwrapped): "exit status N",
// "signal: <description>[ (core dumped)]", "exec: \"NAME\": executable file not found in $PATH",
// "fork/exec PATH: <system error>", "context canceled".
[[nodiscard]] model::Status RunCmd(std::stop_token stop, events::Subscription& sink,
                                   std::int64_t repo_id, const std::string& cmd,
                                   const std::vector<std::string>& args);

}  // namespace korvane::executor
