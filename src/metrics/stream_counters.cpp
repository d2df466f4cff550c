#include "metrics/stream_counters.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace tidewire::metrics {
namespace {

/// One thread's counts: a block per stream kind, on cache lines of the thread's own.
struct alignas(64) ThreadCounts {
  std::array<StreamBlock, stream_kind_count> kinds{};
};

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

StreamBlock& this_thread_block(StreamKind kind) { return this_thread_counts().kinds[static_cast<std::size_t>(kind)]; }

void count_stream_output(StreamKind kind, std::uint64_t items, std::uint64_t lag_notices) {
  if (items == 0 && lag_notices == 0) return;
  StreamBlock& block = this_thread_block(kind);
  if (items != 0) add(block.items_written, items);
  if (lag_notices != 0) add(block.lag_notices, lag_notices);
}

StreamTotals stream_totals() {
  StreamTotals totals;
  AllCounts& all = all_counts();
  std::lock_guard lock(all.mutex);
  for (const auto& block : all.blocks) {
    for (std::size_t k = 0; k < stream_kind_count; ++k) {
      const StreamBlock& counts = block->kinds[k];
      totals.items_written[k] += counts.items_written.load(std::memory_order_relaxed);
      totals.lag_notices[k] += counts.lag_notices.load(std::memory_order_relaxed);
      WriteLatencies& total = totals.write_latencies[k];
      for (std::size_t b = 0; b < write_latency_bucket_count; ++b) {
        const std::uint64_t in_bucket = counts.latency_buckets[b].load(std::memory_order_relaxed);
        total.buckets[b] += in_bucket;
        total.count += in_bucket;
      }
      total.nanoseconds += counts.latency_nanoseconds.load(std::memory_order_relaxed);
    }
  }
  return totals;
}

}  // namespace tidewire::metrics
