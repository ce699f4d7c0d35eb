#include "internal/api/list_gate.h"

#include <malloc.h>

#include <algorithm>

namespace korvane::api {

void ListGate::GiveBack() { ::malloc_trim(0); }

bool ListGate::TryTake() {
  {
    std::lock_guard lock(mu_);
    if (!waiting_.empty() || !freeLocked()) return false;
    loading_ = true;
  }
  GiveBack();  // before this list is read
  return true;
}

std::function<void()> ListGate::grantLocked() {
  if (waiting_.empty() || !freeLocked()) return nullptr;
  loading_ = true;
  std::function<void()> granted = std::move(waiting_.front());
  waiting_.pop_front();
  return granted;
}

void ListGate::WhenFree(std::function<void()> granted) {
  {
    std::lock_guard lock(mu_);
    waiting_.push_back(std::move(granted));
    granted = grantLocked();
  }
  if (granted) granted();
}

void ListGate::Loaded(std::size_t bytes) {
  std::function<void()> granted;
  {
    std::lock_guard lock(mu_);
    loading_ = false;
    held_ += bytes;
    granted = grantLocked();
  }
  if (granted) granted();
}

void ListGate::Release(std::size_t bytes) {
  std::function<void()> granted;
  bool trim = false;
  {
    std::lock_guard lock(mu_);
    held_ -= std::min(bytes, held_);
    granted = grantLocked();
    trim = held_ == 0 && !loading_;
  }
  if (granted) granted();
  if (trim) GiveBack();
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
