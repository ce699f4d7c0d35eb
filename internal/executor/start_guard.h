#pragma once

// A check that every child started on this thread passes first: a job installs one so that
// no command of it (git, docker, kubectl, whatever a step runs) starts once its claim is
// gone. RunChild calls CheckStart before it starts anything.
#include <functional>

#include "internal/model/error.h"

namespace korvane::executor {

class StartGuard {
 public:
  // Installs `check` for this thread for the guard's life (the previous one comes back after).
  explicit StartGuard(std::function<model::Status()> check);
  ~StartGuard();
  StartGuard(const StartGuard&) = delete;
  StartGuard& operator=(const StartGuard&) = delete;

 private:
  std::function<model::Status()> previous_;
};

// The installed check's verdict; success when none is installed.
[[nodiscard]] model::Status CheckStart();

}  // namespace korvane::executor
