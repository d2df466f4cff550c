#pragma once
/// How a coroutine asks a thread of the store for something and waits for the answer:
/// the request is queued with the coroutine's `AnswerHome` (`wait_for_answer`), a worker
/// takes what came meanwhile (`MeanwhileQueue`), and each answer is posted home, where the
/// coroutine resumes on its own executor (`post_answers_home`, one post per executor for
/// all the answers going there). Until its answer is posted, the coroutine's executor
/// counts the wait as outstanding work, so that its loop does not end while an answer is
/// on its way. Thread-safe, except for an `AnswerHome` itself, which is used once.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tidewire {

/// Where a waiting coroutine's answer goes: its executor and its completion. Empty when
/// nobody waits (a request made directly, without the queue).
template <typename Answer>
class AnswerHome {
 public:
  AnswerHome() = default;
  AnswerHome(boost::asio::any_io_executor executor, std::function<void(Answer)> resume)
      : executor_(std::move(executor)), resume_(std::move(resume)) {}

  explicit operator bool() const { return static_cast<bool>(resume_); }
  const boost::asio::any_io_executor& executor() const { return executor_; }

  /// Posts `answer` home; the coroutine resumes there. Once.
  void post(Answer answer) && {
    if (!resume_) return;
    boost::asio::post(executor_, [resume = std::move(resume_), answer = std::move(answer)]() mutable {
      resume(std::move(answer));
    });
    executor_ = {};
  }
  /// Hands `answer` to the coroutine here and now: for code running on `executor()`.
  void resume_here(Answer answer) && {
    if (resume_) std::exchange(resume_, {})(std::move(answer));
    executor_ = {};
  }

 private:
  boost::asio::any_io_executor executor_;
  std::function<void(Answer)> resume_;
};

/// Suspends the calling coroutine until its answer comes home: `ask` is given the
/// coroutine's `AnswerHome`, to queue with its request (or to answer at once).
template <typename Answer, typename Ask>
boost::asio::awaitable<Answer> wait_for_answer(Ask ask) {
  auto initiate = [](auto handler, Ask ask) {
    boost::asio::any_io_executor executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                                                boost::asio::execution::outstanding_work.tracked);
    auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
    std::move(ask)(AnswerHome<Answer>(std::move(executor),
                                      [waiting](Answer answer) { std::move(*waiting)(std::move(answer)); }));
  };
  // Named before awaiting: g++ 12 destroys temporaries of a co_await operand twice.
  auto answered = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Answer)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(ask));
  Answer answer = co_await std::move(answered);
  co_return answer;
}

/// Posts `answers[i]` to `homes[i]`, one post for each executor: the coroutines that share
/// a loop resume there one after the other, in the order given. Both are left empty.
template <typename Answer>
void post_answers_home(std::vector<AnswerHome<Answer>>& homes, std::vector<Answer>& answers) {
  struct Resumption {
    AnswerHome<Answer> home;
    Answer answer;
  };
  std::vector<std::pair<boost::asio::any_io_executor, std::vector<Resumption>>> by_loop;
  for (std::size_t i = 0; i < homes.size() && i < answers.size(); ++i) {
    if (!homes[i]) continue;
    auto loop = std::find_if(by_loop.begin(), by_loop.end(),
                             [&](const auto& entry) { return entry.first == homes[i].executor(); });
    if (loop == by_loop.end()) loop = by_loop.insert(by_loop.end(), {homes[i].executor(), {}});
    loop->second.push_back(Resumption{std::move(homes[i]), std::move(answers[i])});
  }
  homes.clear();
  answers.clear();
  for (auto& [executor, resumptions] : by_loop) {
    boost::asio::post(executor, [resumptions = std::move(resumptions)]() mutable {
      for (Resumption& resumption : resumptions) std::move(resumption.home).resume_here(std::move(resumption.answer));
    });
  }
}

/// Requests that wait for a worker which takes, each time it is ready, what came
/// meanwhile: `add` says whether the caller is to start a worker (at most `workers` at a
/// time); a worker `take`s until it gets nothing, which ends its turn.
template <typename Request>
class MeanwhileQueue {
 public:
  explicit MeanwhileQueue(std::size_t workers = 1) : max_workers_(std::max<std::size_t>(workers, 1)) {}
  MeanwhileQueue(const MeanwhileQueue&) = delete;
  MeanwhileQueue& operator=(const MeanwhileQueue&) = delete;

  /// Queues `request`; true when a worker is to be started for it.
  bool add(Request request) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(request));
    if (workers_ == max_workers_) return false;
    ++workers_;
    return true;
  }

  /// What came since the last take, oldest first, at most `max`; empty when nothing is
  /// queued, and the calling worker's turn is over then.
  std::vector<Request> take(std::size_t max = std::numeric_limits<std::size_t>::max()) {
    std::vector<Request> requests;
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      --workers_;
      return requests;
    }
    const auto end = queue_.begin() + static_cast<std::ptrdiff_t>(std::min(queue_.size(), max));
    requests.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(end));
    queue_.erase(queue_.begin(), end);
    return requests;
  }

  /// How many are queued now.
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  /// Everything queued, taken away (at a stop); the workers' turns go on until their next
  /// take.
  std::vector<Request> take_all() {
    std::lock_guard lock(mutex_);
    std::vector<Request> requests(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    return requests;
  }

 private:
  const std::size_t max_workers_;
  std::mutex mutex_;
  std::deque<Request> queue_;
  std::size_t workers_ = 0;
};

}  // namespace tidewire
