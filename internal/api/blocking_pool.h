#pragma once

#include <cstddef>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace korvane::api {

// Threads for blocking work (store calls, request decoding) so that the I/O threads never
// wait on a disk. Each thread has a large stack because the JSON parser recurses once per
// nesting level. Join() finishes the queued work and ends the threads.
class BlockingPool {
 public:
  static constexpr std::size_t kStackSize = std::size_t{64} << 20;

  explicit BlockingPool(std::size_t threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  [[nodiscard]] boost::asio::io_context::executor_type get_executor() {
    return ctx_.get_executor();
  }
  void Join();

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<pthread_t> threads_;
};

}  // namespace korvane::api
