#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <thread>
#include <vector>

#include "internal/api/router.h"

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

// Runs `call` (returning a Reply) on `pool` and resumes the awaiting coroutine on its own executor
// with the result: one post each way, no coroutine of its own.
template <typename Call>
boost::asio::awaitable<Reply> onPool(BlockingPool& pool, Call call) {
  namespace net = boost::asio;
  return net::async_initiate<decltype(net::use_awaitable), void(Reply)>(
      [&pool](auto handler, Call call) {
        auto back = net::prefer(net::get_associated_executor(handler),
                                net::execution::outstanding_work.tracked);
        net::post(pool.get_executor(), [handler = std::move(handler), call = std::move(call),
                                        back = std::move(back)]() mutable {
          Reply reply = call();
          net::post(back, [handler = std::move(handler), reply = std::move(reply)]() mutable {
            std::move(handler)(std::move(reply));
          });
        });
      },
      net::use_awaitable, std::move(call));
}

}  // namespace korvane::api
