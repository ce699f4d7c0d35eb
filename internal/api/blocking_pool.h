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
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/api/router.h"
#include "internal/db/store.h"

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

// Threads for the handlers that only read the store. Each thread takes its share of the work
// waiting at that moment (at most kMaxBatch; another thread is woken for the rest) and runs it
// one after another inside one scope
// of `share` (RepoStore::ShareReads), so that the point reads taken together share one read
// transaction, begun only after they were taken: a read queued after a write was answered
// always sees it. Join() finishes the queued work and ends the threads.
class ReadPool {
 public:
  static constexpr std::size_t kMaxBatch = 8;
  using Share = std::function<std::unique_ptr<db::RepoStore::SharedReads>()>;

  ReadPool(std::size_t threads, Share share);
  ~ReadPool();
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  void Post(std::move_only_function<void()> work);
  void Join();

 private:
  void run();

  const Share share_;
  const std::size_t count_;  // threads asked for
  std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::move_only_function<void()>> queue_;  // guarded by mu_
  std::size_t idle_ = 0;                               // threads waiting for work; guarded by mu_
  bool stopping_ = false;                              // guarded by mu_
  std::mutex join_mu_;                                 // serializes Join
  std::vector<pthread_t> threads_;
};

namespace detail {
template <typename Fn>
void postTo(BlockingPool& pool, Fn fn) {
  boost::asio::post(pool.get_executor(), std::move(fn));
}
template <typename Fn>
void postTo(ReadPool& pool, Fn fn) {
  pool.Post(std::move(fn));
}
}  // namespace detail

// Runs `call` (returning a Reply) on `pool` and resumes the awaiting coroutine on its own executor
// with the result: one post each way, no coroutine of its own.
template <typename Pool, typename Call>
boost::asio::awaitable<Reply> onPool(Pool& pool, Call call) {
  namespace net = boost::asio;
  return net::async_initiate<decltype(net::use_awaitable), void(Reply)>(
      [&pool](auto handler, Call call) {
        auto back = net::prefer(net::get_associated_executor(handler),
                                net::execution::outstanding_work.tracked);
        detail::postTo(pool, [handler = std::move(handler), call = std::move(call),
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
