#include "internal/api/blocking_pool.h"

#include <pthread.h>

#include <algorithm>

#include "internal/logging/log.h"

namespace korvane::api {

namespace {
void* runContext(void* arg) {
  static_cast<boost::asio::io_context*>(arg)->run();
  return nullptr;
}

// Starts `threads` threads of `kStackSize` running `run(arg)`; at least one.
std::vector<pthread_t> startThreads(std::size_t threads, void* (*run)(void*), void* arg) {
  std::vector<pthread_t> started;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, BlockingPool::kStackSize);
  for (std::size_t i = 0; i < threads; ++i) {
    pthread_t thread;
    if (const int rc = pthread_create(&thread, &attr, run, arg); rc != 0) {
      logging::Logf("failed to start a blocking thread: error {}", rc);
      continue;
    }
    started.push_back(thread);
  }
  pthread_attr_destroy(&attr);
  if (started.empty()) {
    // Without a thread nothing would ever run; fall back to one default thread.
    pthread_t thread;
    if (pthread_create(&thread, nullptr, run, arg) == 0) started.push_back(thread);
  }
  return started;
}
}  // namespace

BlockingPool::BlockingPool(std::size_t threads)
    : work_(ctx_.get_executor()), threads_(startThreads(threads, runContext, &ctx_)) {}

BlockingPool::~BlockingPool() { Join(); }

void BlockingPool::Join() {
  work_.reset();
  for (pthread_t thread : threads_) pthread_join(thread, nullptr);
  threads_.clear();
}

ReadPool::ReadPool(std::size_t threads, Share share)
    : share_(std::move(share)), count_(std::max<std::size_t>(1, threads)) {
  threads_ = startThreads(
      threads,
      [](void* self) -> void* {
        static_cast<ReadPool*>(self)->run();
        return nullptr;
      },
      this);
}

ReadPool::~ReadPool() { Join(); }

void ReadPool::Post(std::move_only_function<void()> work) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(work));
    wake = idle_ > 0;
  }
  if (wake) work_.notify_one();
}

void ReadPool::Join() {
  std::lock_guard join(join_mu_);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  for (pthread_t thread : threads_) pthread_join(thread, nullptr);
  threads_.clear();
}

void ReadPool::run() {
  std::vector<std::move_only_function<void()>> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, and nothing is left
    // This thread's share of what waits (at most a batch), so that no thread stays idle
    // while work waits; what is left wakes another thread below.
    const std::size_t share = (queue_.size() + count_ - 1) / count_;
    const std::size_t take = std::clamp<std::size_t>(share, 1, kMaxBatch);
    for (std::size_t i = 0; i < take; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    // Work is left for another thread that sleeps: wake one.
    const bool more = !queue_.empty() && idle_ > 0;
    lock.unlock();
    if (more) work_.notify_one();
    {
      const std::unique_ptr<db::RepoStore::SharedReads> scope =
          batch.size() > 1 && share_ ? share_() : nullptr;
      for (auto& work : batch) work();
    }
    batch.clear();
    lock.lock();
  }
}

}  // namespace korvane::api
