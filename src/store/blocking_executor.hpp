#pragma once
/// A pool of threads for blocking library calls (the database driver and the like), so
/// that they never run on the HTTP I/O threads. A coroutine hands a call over with `run`
/// and resumes on its own executor with the call's result. Thread-safe.

#include <cstddef>
#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/result.hpp"

namespace tidewire {

class BlockingExecutor {
 public:
  explicit BlockingExecutor(std::size_t threads);
  /// Waits for the calls under way, then ends the threads.
  ~BlockingExecutor();

  BlockingExecutor(const BlockingExecutor&) = delete;
  BlockingExecutor& operator=(const BlockingExecutor&) = delete;

  /// Runs `call` on one of the pool's threads; the awaiting coroutine resumes on its own
  /// executor. An exception from `call` becomes an error when the result can hold one.
  template <typename Call>
  boost::asio::awaitable<std::invoke_result_t<Call&>> run(Call call) {
    using R = std::invoke_result_t<Call&>;
    auto initiate = [this](auto handler, Call call) {
      auto home = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                      boost::asio::execution::outstanding_work.tracked);
      boost::asio::post(pool_, [handler = std::move(handler), home = std::move(home),
                                call = std::move(call)]() mutable {
        R result = invoke_guarded(call);
        boost::asio::post(home, [handler = std::move(handler),
                                 result = std::move(result)]() mutable {
          std::move(handler)(std::move(result));
        });
      });
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
        std::move(initiate), boost::asio::use_awaitable, std::move(call));
  }

  /// Runs `job` on one of the pool's threads; nobody waits for it.
  template <typename Job>
  void post(Job job) {
    boost::asio::post(pool_, std::move(job));
  }

 private:
  template <typename Call>
  static std::invoke_result_t<Call&> invoke_guarded(Call& call) {
    using R = std::invoke_result_t<Call&>;
    if constexpr (std::is_constructible_v<R, Error>) {
      try {
        return call();
      } catch (const std::exception& e) {
        return R(Error{e.what()});
      }
    } else {
      return call();
    }
  }

  boost::asio::thread_pool pool_;
};

}  // namespace tidewire
