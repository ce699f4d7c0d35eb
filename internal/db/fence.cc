#include "internal/db/fence.h"

#include <fmt/format.h>

#include <utility>

namespace korvane::db {
namespace {
thread_local std::shared_ptr<const Fence> current;
}  // namespace

void Fence::Lose() const {
  if (!lost.exchange(true) && on_lost) on_lost();
}

std::string FenceLostMessage(const Fence& fence) {
  return fmt::format("the claim of repo {} is no longer this instance's", fence.repo_id);
}

FenceScope::FenceScope(std::shared_ptr<const Fence> fence) : previous_(std::move(current)) {
  current = std::move(fence);
}

FenceScope::~FenceScope() { current = std::move(previous_); }

const std::shared_ptr<const Fence>& CurrentFence() { return current; }

}  // namespace korvane::db
