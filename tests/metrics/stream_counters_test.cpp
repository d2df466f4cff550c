#include "metrics/stream_counters.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tidewire::metrics {
namespace {

TEST(StreamCounters, EachThreadCountsApartAndTheTotalsKeepWhatEndedThreadsCounted) {
  const StreamTotals before = stream_totals();
  std::vector<std::thread> loops;
  for (int t = 0; t < 4; ++t) {
    loops.emplace_back([] {
      for (int i = 0; i < 10'000; ++i) count_stream_output(StreamKind::request, 3, i % 100 == 0 ? 1 : 0);
      count_stream_output(StreamKind::deposit, 0, 0);
    });
  }
  for (std::thread& loop : loops) loop.join();
  const StreamTotals after = stream_totals();
  const auto request = static_cast<std::size_t>(StreamKind::request);
  const auto deposit = static_cast<std::size_t>(StreamKind::deposit);
  EXPECT_EQ(after.items_written[request] - before.items_written[request], 4u * 10'000 * 3);
  EXPECT_EQ(after.lag_notices[request] - before.lag_notices[request], 4u * 100);
  EXPECT_EQ(after.items_written[deposit], before.items_written[deposit]);
}

}  // namespace
}  // namespace tidewire::metrics
