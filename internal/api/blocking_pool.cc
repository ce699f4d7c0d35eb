#include "internal/api/blocking_pool.h"

#include <pthread.h>

#include "internal/logging/log.h"

namespace korvane::api {

namespace {
void* runContext(void* arg) {
  static_cast<boost::asio::io_context*>(arg)->run();
  return nullptr;
}
}  // namespace

BlockingPool::BlockingPool(std::size_t threads) : work_(ctx_.get_executor()) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  for (std::size_t i = 0; i < threads; ++i) {
    pthread_t thread;
    if (const int rc = pthread_create(&thread, &attr, runContext, &ctx_); rc != 0) {
      logging::Logf("failed to start a blocking thread: error {}", rc);
      continue;
    }
    threads_.push_back(thread);
  }
  pthread_attr_destroy(&attr);
  if (threads_.empty()) {
    // Without a thread nothing would ever run; fall back to one default thread.
    pthread_t thread;
    if (pthread_create(&thread, nullptr, runContext, &ctx_) == 0) threads_.push_back(thread);
  }
}

BlockingPool::~BlockingPool() { Join(); }

void BlockingPool::Join() {
  work_.reset();
  for (pthread_t thread : threads_) pthread_join(thread, nullptr);
  threads_.clear();
}

}  // namespace korvane::api
