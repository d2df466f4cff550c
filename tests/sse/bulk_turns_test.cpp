#include "sse/bulk_turns.hpp"

#include <algorithm>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

namespace tidewire::sse {
namespace {

TEST(BulkTurns, ALoopResumesOnlyAFewBulkStreamsBetweenItsOtherWork) {
  boost::asio::io_context io;
  int running = 0;
  std::size_t turns_since_tick = 0, most_between_ticks = 0, turns = 0;
  for (int i = 0; i < 100; ++i) {
    ++running;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
          for (int k = 0; k < 20; ++k) {
            co_await BulkTurns::next_turn(executor);
            ++turns_since_tick;
            ++turns;
          }
          --running;
        },
        boost::asio::detached);
  }
  // Other work of the loop: a handler that posts itself again while the streams run.
  std::function<void()> tick = [&] {
    most_between_ticks = std::max(most_between_ticks, turns_since_tick);
    turns_since_tick = 0;
    if (running > 0) boost::asio::post(io, tick);
  };
  boost::asio::post(io, tick);
  io.run();
  EXPECT_EQ(running, 0);
  EXPECT_EQ(turns, 2000u);
  EXPECT_LE(most_between_ticks, BulkTurns::turns_per_pass);
}

}  // namespace
}  // namespace tidewire::sse
