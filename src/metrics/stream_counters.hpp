#pragma once
/// What the SSE streams write, counted on the fan-out path: each event loop counts into a
/// block of its own (no shared cache line, no locked instruction) and a scrape sums the
/// blocks.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "models/stream_kind.hpp"

namespace tidewire::metrics {

/// The upper bounds of the delivery-to-write histogram's buckets, in seconds (a last
/// bucket takes the rest); bounds past 5 s, so that a quantile over 5 s shows.
inline constexpr std::array<double, 14> write_latency_bounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                             0.25,  0.5,    1,     2.5,  5,     10,   30};
inline constexpr std::size_t write_latency_bucket_count = write_latency_bounds.size() + 1;

/// The same bounds in nanoseconds, so that filing a latency compares integers.
inline constexpr std::array<std::int64_t, write_latency_bounds.size()> write_latency_bounds_ns = [] {
  std::array<std::int64_t, write_latency_bounds.size()> bounds{};
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    bounds[i] = static_cast<std::int64_t>(write_latency_bounds[i] * 1e9 + 0.5);
  }
  return bounds;
}();

/// The bucket of a latency: the first whose bound it does not pass (bounds are inclusive),
/// found by a scan from `start` up or down (the bucket of the item before: items written
/// together were received close together, so the scan mostly ends at once).
inline std::size_t write_latency_bucket(std::int64_t nanoseconds, std::size_t start) {
  std::size_t bucket = start;
  while (bucket < write_latency_bounds_ns.size() && nanoseconds > write_latency_bounds_ns[bucket]) ++bucket;
  while (bucket > 0 && nanoseconds <= write_latency_bounds_ns[bucket - 1]) --bucket;
  return bucket;
}

/// Times from receiving items (a delivery, a broadcast request) to writing them to a client.
struct WriteLatencies {
  std::array<std::uint64_t, write_latency_bucket_count> buckets{};  // not cumulative
  std::uint64_t nanoseconds = 0;
  std::uint64_t count = 0;
};

/// One thread's counts of one stream kind. Only its thread writes them (a plain load and
/// store, no locked instruction); atomics so that a scrape may read them meanwhile.
struct StreamBlock {
  std::atomic<std::uint64_t> items_written{0};
  std::atomic<std::uint64_t> lag_notices{0};
  std::array<std::atomic<std::uint64_t>, write_latency_bucket_count> latency_buckets{};
  std::atomic<std::uint64_t> latency_nanoseconds{0};  // their count is the buckets' sum
};

/// The calling thread's block for `kind`, made at its first use.
StreamBlock& this_thread_block(StreamKind kind);

/// Counts what one poll of a stream writes, straight into the calling thread's block (found
/// at the first thing counted; a poll that writes nothing costs nothing): live items with
/// their time from receipt to the write, and lag notices.
class StreamOutputCounter {
 public:
  explicit StreamOutputCounter(StreamKind kind) : kind_(kind) {}
  ~StreamOutputCounter() {
    if (block_ == nullptr) return;
    bump(block_->items_written, items_);
    bump(block_->lag_notices, lags_);
  }
  StreamOutputCounter(const StreamOutputCounter&) = delete;
  StreamOutputCounter& operator=(const StreamOutputCounter&) = delete;

  void live_item(std::chrono::nanoseconds since_receipt) {
    StreamBlock& block = this_block();
    ++items_;
    const std::int64_t ns = std::max<std::int64_t>(since_receipt.count(), 0);
    last_bucket_ = write_latency_bucket(ns, last_bucket_);
    bump(block.latency_buckets[last_bucket_], 1);
    bump(block.latency_nanoseconds, static_cast<std::uint64_t>(ns));
  }

  void lag_notice() {
    this_block();
    ++lags_;
  }

 private:
  static void bump(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  StreamBlock& this_block() {
    if (block_ == nullptr) block_ = &this_thread_block(kind_);
    return *block_;
  }

  StreamKind kind_;
  StreamBlock* block_ = nullptr;
  std::uint64_t items_ = 0;
  std::uint64_t lags_ = 0;
  std::size_t last_bucket_ = 0;
};

struct StreamTotals {
  std::array<std::uint64_t, stream_kind_count> items_written{};
  std::array<std::uint64_t, stream_kind_count> lag_notices{};
  std::array<WriteLatencies, stream_kind_count> write_latencies{};
};

/// Adds to the calling thread's counts of `kind` (items without a latency: replayed history).
void count_stream_output(StreamKind kind, std::uint64_t items, std::uint64_t lag_notices);

/// The sums over every thread that ever counted.
StreamTotals stream_totals();

}  // namespace tidewire::metrics
