#pragma once
/// Turns for streams with more to write than one go (a catch-up replay, a burst): a stream
/// that yields waits here instead of at the back of its event loop's queue, and each pass of
/// the loop resumes only a few of them. A loop busy replaying histories to a thousand
/// clients thus still reads requests, answers and delivers live items within a short pass.
/// One per event loop; used from that loop's thread only.

#include <cstddef>
#include <deque>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

namespace tidewire::sse {

class BulkTurns : public boost::asio::execution_context::service {
 public:
  using key_type = BulkTurns;
  static boost::asio::execution_context::id id;
  /// Streams resumed per pass of the loop.
  static constexpr std::size_t turns_per_pass = 16;

  explicit BulkTurns(boost::asio::execution_context& context) : service(context) {}

  /// Waits for the calling stream's next turn on its loop.
  static boost::asio::awaitable<void> next_turn(boost::asio::any_io_executor executor);

 private:
  void enqueue(const boost::asio::any_io_executor& executor, boost::asio::any_completion_handler<void()> resume);
  void pass();
  void shutdown() override;

  std::deque<boost::asio::any_completion_handler<void()>> waiting_;
  boost::asio::any_io_executor executor_;
  bool pass_posted_ = false;
};

}  // namespace tidewire::sse
