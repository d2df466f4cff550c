#include "metrics/stream_counters.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace tidewire::metrics {
namespace {

/// One thread's counts. Only its thread writes them (a plain load and store, no locked
/// instruction); atomics so that a scrape may read them meanwhile.
struct ThreadLatencies {
  std::array<std::atomic<std::uint64_t>, write_latency_bucket_count> buckets{};
  std::atomic<std::uint64_t> nanoseconds{0};
  std::atomic<std::uint64_t> count{0};
};

struct alignas(64) ThreadCounts {
  std::array<std::atomic<std::uint64_t>, stream_kind_count> items_written{};
  std::array<std::atomic<std::uint64_t>, stream_kind_count> lag_notices{};
  std::array<ThreadLatencies, stream_kind_count> write_latencies{};
};

/// The bucket bounds in nanoseconds, so that filing a latency compares integers.
constexpr std::array<std::int64_t, write_latency_bounds.size()> bounds_in_nanoseconds() {
  std::array<std::int64_t, write_latency_bounds.size()> bounds{};
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    bounds[i] = static_cast<std::int64_t>(write_latency_bounds[i] * 1e9 + 0.5);
  }
  return bounds;
}
constexpr auto latency_bounds_ns = bounds_in_nanoseconds();

struct AllCounts {
  std::mutex mutex;
  // Kept when their thread ends, so that totals never go down; one per thread that
  // writes streams (the HTTP loops), so the list stays short.
  std::vector<std::unique_ptr<ThreadCounts>> blocks;
};

AllCounts& all_counts() {
  static AllCounts counts;
  return counts;
}

ThreadCounts& this_thread_counts() {
  thread_local ThreadCounts* counts = [] {
    AllCounts& all = all_counts();
    std::lock_guard lock(all.mutex);
    all.blocks.push_back(std::make_unique<ThreadCounts>());
    return all.blocks.back().get();
  }();
  return *counts;
}

void add(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

}  // namespace

void WriteLatencies::add(std::chrono::nanoseconds took) {
  const std::int64_t ns = std::max<std::int64_t>(took.count(), 0);
  // From the smallest bound up: most items are written within milliseconds, so the scan
  // ends after a few well-predicted comparisons. A bound is inclusive.
  std::size_t bucket = 0;
  while (bucket < latency_bounds_ns.size() && ns > latency_bounds_ns[bucket]) ++bucket;
  ++buckets[bucket];
  nanoseconds += static_cast<std::uint64_t>(ns);
  ++count;
}

void count_stream_output(StreamKind kind, std::uint64_t items, std::uint64_t lag_notices,
                         const WriteLatencies* latencies) {
  if (items == 0 && lag_notices == 0) return;
  ThreadCounts& counts = this_thread_counts();
  const auto k = static_cast<std::size_t>(kind);
  if (items != 0) add(counts.items_written[k], items);
  if (lag_notices != 0) add(counts.lag_notices[k], lag_notices);
  if (latencies != nullptr && latencies->count != 0) {
    ThreadLatencies& mine = counts.write_latencies[k];
    for (std::size_t b = 0; b < write_latency_bucket_count; ++b) {
      if (latencies->buckets[b] != 0) add(mine.buckets[b], latencies->buckets[b]);
    }
    add(mine.nanoseconds, latencies->nanoseconds);
    add(mine.count, latencies->count);
  }
}

StreamTotals stream_totals() {
  StreamTotals totals;
  AllCounts& all = all_counts();
  std::lock_guard lock(all.mutex);
  for (const auto& block : all.blocks) {
    for (std::size_t k = 0; k < stream_kind_count; ++k) {
      totals.items_written[k] += block->items_written[k].load(std::memory_order_relaxed);
      totals.lag_notices[k] += block->lag_notices[k].load(std::memory_order_relaxed);
      const ThreadLatencies& latencies = block->write_latencies[k];
      WriteLatencies& total = totals.write_latencies[k];
      for (std::size_t b = 0; b < write_latency_bucket_count; ++b) {
        total.buckets[b] += latencies.buckets[b].load(std::memory_order_relaxed);
      }
      total.nanoseconds += latencies.nanoseconds.load(std::memory_order_relaxed);
      total.count += latencies.count.load(std::memory_order_relaxed);
    }
  }
  return totals;
}

}  // namespace tidewire::metrics
