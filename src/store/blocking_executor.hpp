#pragma once
/// A pool of threads for blocking library calls (the database driver and the like), so
/// that they never run on the HTTP I/O threads. A coroutine hands a call over with `run`
/// and resumes on its own executor with the call's result. A stop is bounded: calls not
/// started by then are answered with an error instead of being made, and only calls
/// already inside the driver are waited for, until a deadline. Thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/result.hpp"
#include "store/queued_requests.hpp"

namespace tidewire {

class BlockingExecutor {
 public:
  explicit BlockingExecutor(std::size_t threads);
  /// Waits for the calls under way, then ends the threads (at once after a stop that
  /// found the executor idle).
  ~BlockingExecutor();

  BlockingExecutor(const BlockingExecutor&) = delete;
  BlockingExecutor& operator=(const BlockingExecutor&) = delete;

  /// Runs `call` on one of the pool's threads; the awaiting coroutine resumes on its own
  /// executor. An exception from `call` becomes an error when the result can hold one.
  template <typename Call>
  boost::asio::awaitable<std::invoke_result_t<Call&>> run(Call call) {
    using R = std::invoke_result_t<Call&>;
    return wait_for_answer<R>([this, call = std::move(call)](AnswerHome<R> home) mutable {
      post([this, home = std::move(home), call = std::move(call)]() mutable {
        R result = stopping() ? stopped_result<R>(call) : invoke_guarded(call);
        std::move(home).post(std::move(result));
      });
    });
  }

  /// Runs `job` on one of the pool's threads; nobody waits for it. A job started after a
  /// stop was asked for sees `stopping()` and should hand its waiters back at once.
  template <typename Job>
  void post(Job job) {
    begin_job();
    boost::asio::post(pool_, [this, job = std::move(job)]() mutable {
      job();
      end_job();
    });
  }

  /// From now on calls are answered with the error "the service is stopping" instead of
  /// being made. Returns at once.
  void request_stop();
  bool stopping() const;
  /// Waits until no call or job is queued or under way, or until `deadline`; whether none is.
  bool wait_idle(std::chrono::steady_clock::time_point deadline);

 private:
  void begin_job();
  void end_job();

  template <typename R, typename Call>
  static R stopped_result(Call& call) {
    if constexpr (std::is_constructible_v<R, Error>) {
      return R(Error{"the service is stopping"});
    } else {
      return call();
    }
  }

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

  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t jobs_ = 0;  // queued or under way
  // Last, so that it is destroyed first: its threads use the members above.
  boost::asio::thread_pool pool_;
};

}  // namespace tidewire
