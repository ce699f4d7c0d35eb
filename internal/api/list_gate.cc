#include "internal/api/list_gate.h"

#include <malloc.h>

namespace korvane::api {
namespace {

// Gives the allocator's free pages back to the system, in every arena. The records of the
// replies sent so far were freed by the I/O threads into the arenas of the threads that read
// them, where a list read on another thread cannot reuse them; without this, each large list
// would add its size to the process for good.
void giveBack() { ::malloc_trim(0); }

}  // namespace

bool ListGate::TryTake() {
  {
    std::lock_guard lock(mu_);
    if (tickets_ != serving_ || !freeLocked()) return false;
    loading_ = true;
    ++tickets_;
    ++serving_;
  }
  giveBack();  // before this list is read
  return true;
}

void ListGate::Take() {
  std::unique_lock lock(mu_);
  const std::uint64_t mine = tickets_++;
  turn_free_.wait(lock, [&] { return serving_ == mine && freeLocked(); });
  loading_ = true;
  ++serving_;
  lock.unlock();
  turn_free_.notify_all();  // the next ticket looks again once the turn is free
  giveBack();               // before this list is read
}

void ListGate::Loaded(std::size_t bytes) {
  {
    std::lock_guard lock(mu_);
    loading_ = false;
    held_ += bytes;
  }
  turn_free_.notify_all();
}

void ListGate::Release(std::size_t bytes) {
  bool trim = false;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    const bool was_full = held_ >= budget_;
    held_ -= std::min(bytes, held_);
    wake = was_full && held_ < budget_ && tickets_ != serving_;
    trim = held_ == 0 && !loading_ && tickets_ == serving_;
  }
  if (wake) turn_free_.notify_all();
  if (trim) giveBack();
}

std::size_t ListGate::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

ListGate& LargeLists() {
  static ListGate gate;
  return gate;
}

std::size_t RecordBytes(const model::Repo& repo) {
  return sizeof(model::Repo) + repo.repo_url.size() + repo.status.size() + repo.user_id.size() +
         repo.type.size() + repo.image_tag.value_or("").size() +
         repo.last_error.value_or("").size();
}

}  // namespace korvane::api
