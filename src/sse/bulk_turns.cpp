#include "sse/bulk_turns.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tidewire::sse {

boost::asio::execution_context::id BulkTurns::id;

boost::asio::awaitable<void> BulkTurns::next_turn(boost::asio::any_io_executor executor) {
  BulkTurns& turns =
      boost::asio::use_service<BulkTurns>(boost::asio::query(executor, boost::asio::execution::context));
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&turns, &executor](auto resume) { turns.enqueue(executor, std::move(resume)); }, boost::asio::use_awaitable);
}

void BulkTurns::enqueue(const boost::asio::any_io_executor& executor,
                        boost::asio::any_completion_handler<void()> resume) {
  waiting_.push_back(std::move(resume));
  if (pass_posted_) return;
  pass_posted_ = true;
  if (!executor_) executor_ = executor;
  boost::asio::post(executor_, [this] { pass(); });
}

void BulkTurns::pass() {
  pass_posted_ = false;
  // Those that yield again during this pass queue up behind the others, for a later pass.
  for (std::size_t n = std::min(waiting_.size(), turns_per_pass); n > 0; --n) {
    boost::asio::any_completion_handler<void()> resume = std::move(waiting_.front());
    waiting_.pop_front();
    std::move(resume)();
  }
  if (!waiting_.empty() && !pass_posted_) {
    pass_posted_ = true;
    boost::asio::post(executor_, [this] { pass(); });
  }
}

void BulkTurns::shutdown() {
  // The loop is going: the streams still waiting are released with it.
  std::deque<boost::asio::any_completion_handler<void()>> released;
  released.swap(waiting_);
  released.clear();
  executor_ = {};
}

}  // namespace tidewire::sse
