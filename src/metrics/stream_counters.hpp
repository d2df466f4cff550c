#pragma once
/// What the SSE streams write, counted on the fan-out path: each event loop counts into a
/// block of its own (no shared cache line, no locked instruction) and a scrape sums the
/// blocks.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "metrics/stream_kind.hpp"

namespace tidewire::metrics {

/// The upper bounds of the delivery-to-write histogram's buckets, in seconds (a last
/// bucket takes the rest); bounds past 5 s, so that a quantile over 5 s shows.
inline constexpr std::array<double, 14> write_latency_bounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                             0.25,  0.5,    1,     2.5,  5,     10,   30};
inline constexpr std::size_t write_latency_bucket_count = write_latency_bounds.size() + 1;

/// The times from receiving items (a delivery, a broadcast request) to writing them to one
/// client, gathered by one poll of a stream before they are counted.
struct WriteLatencies {
  std::array<std::uint64_t, write_latency_bucket_count> buckets{};  // not cumulative
  std::uint64_t nanoseconds = 0;
  std::uint64_t count = 0;

  void add(std::chrono::nanoseconds took);
};

struct StreamTotals {
  std::array<std::uint64_t, stream_kind_count> items_written{};
  std::array<std::uint64_t, stream_kind_count> lag_notices{};
  std::array<WriteLatencies, stream_kind_count> write_latencies{};
};

/// Adds to the calling thread's counts of `kind`: items and lag notices written, and the
/// latencies of the live items among them (replayed history has none).
void count_stream_output(StreamKind kind, std::uint64_t items, std::uint64_t lag_notices,
                         const WriteLatencies* latencies = nullptr);

/// The sums over every thread that ever counted.
StreamTotals stream_totals();

}  // namespace tidewire::metrics
