#include "metrics/stream_counters.hpp"

#include <algorithm>
#include <chrono>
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

// Each latency lands in the first bucket whose bound it does not pass, whichever bucket the
// scan starts from; a negative latency (a clock read before the item was stamped) counts as
// zero.
TEST(StreamCounters, WriteLatenciesAreFiledByTheirBucketsBounds) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    std::chrono::nanoseconds latency;
    std::size_t bucket;
  };
  const Case cases[] = {
      {microseconds(0), 0},    {microseconds(999), 0},   {milliseconds(1), 0},   {microseconds(1001), 1},
      {milliseconds(3), 2},    {milliseconds(250), 7},   {milliseconds(251), 8}, {seconds(5), 11},
      {milliseconds(5001), 12}, {seconds(30), 13},       {seconds(3600), 14},
  };
  for (const Case& c : cases) {
    for (std::size_t start = 0; start < write_latency_bucket_count; ++start) {
      EXPECT_EQ(write_latency_bucket(c.latency.count(), start), c.bucket) << c.latency.count() << " ns from " << start;
    }
  }
  const StreamTotals before = stream_totals();
  {
    StreamOutputCounter counted(StreamKind::deposit);
    counted.live_item(microseconds(-5));
    counted.live_item(seconds(3600));
    counted.live_item(milliseconds(3));
    counted.lag_notice();
  }
  const StreamTotals after = stream_totals();
  const WriteLatencies& was = before.write_latencies[static_cast<std::size_t>(StreamKind::deposit)];
  const WriteLatencies& is = after.write_latencies[static_cast<std::size_t>(StreamKind::deposit)];
  EXPECT_EQ(is.count - was.count, 3u);
  EXPECT_EQ(is.buckets[0] - was.buckets[0], 1u);
  EXPECT_EQ(is.buckets[14] - was.buckets[14], 1u);
  EXPECT_EQ(is.buckets[2] - was.buckets[2], 1u);
  EXPECT_EQ(is.nanoseconds - was.nanoseconds, std::uint64_t{3'600'003'000'000});
  const auto deposit = static_cast<std::size_t>(StreamKind::deposit);
  EXPECT_EQ(after.items_written[deposit] - before.items_written[deposit], 3u);
  EXPECT_EQ(after.lag_notices[deposit] - before.lag_notices[deposit], 1u);
}

TEST(StreamCounters, WriteLatenciesAddUpOverThreadsLikeTheCounts) {
  const StreamTotals before = stream_totals();
  std::vector<std::thread> loops;
  for (int t = 0; t < 3; ++t) {
    loops.emplace_back([] {
      for (int i = 0; i < 1'000; ++i) {
        StreamOutputCounter counted(StreamKind::all_events);
        counted.live_item(std::chrono::milliseconds(2));
        counted.live_item(std::chrono::seconds(1));
      }
      // Replayed items have no latency.
      count_stream_output(StreamKind::all_events, 5, 0);
    });
  }
  for (std::thread& loop : loops) loop.join();
  const StreamTotals after = stream_totals();
  const auto all = static_cast<std::size_t>(StreamKind::all_events);
  const WriteLatencies& was = before.write_latencies[all];
  const WriteLatencies& is = after.write_latencies[all];
  EXPECT_EQ(is.count - was.count, 3u * 2'000);
  EXPECT_EQ(is.buckets[1] - was.buckets[1], 3u * 1'000);  // 2 ms: over 1 ms, up to 2.5 ms
  EXPECT_EQ(is.buckets[9] - was.buckets[9], 3u * 1'000);  // 1 s: up to 1 s, inclusive
  EXPECT_EQ(is.nanoseconds - was.nanoseconds, std::uint64_t{3} * 1'000 * 1'002'000'000);
  EXPECT_EQ(after.items_written[all] - before.items_written[all], 3u * (2'000 + 5));
}

}  // namespace
}  // namespace tidewire::metrics
