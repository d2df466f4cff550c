#include "metrics/stream_counters.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace tidewire::metrics {
namespace {

/// One thread's counts. Only its thread writes them (a plain load and store, no locked
/// instruction); atomics so that a scrape may read them meanwhile.
struct alignas(64) ThreadCounts {
  std::array<std::atomic<std::uint64_t>, stream_kind_count> items_written{};
  std::array<std::atomic<std::uint64_t>, stream_kind_count> lag_notices{};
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

void count_stream_output(StreamKind kind, std::uint64_t items, std::uint64_t lag_notices) {
  if (items == 0 && lag_notices == 0) return;
  ThreadCounts& counts = this_thread_counts();
  const auto k = static_cast<std::size_t>(kind);
  if (items != 0) add(counts.items_written[k], items);
  if (lag_notices != 0) add(counts.lag_notices[k], lag_notices);
}

StreamTotals stream_totals() {
  StreamTotals totals;
  AllCounts& all = all_counts();
  std::lock_guard lock(all.mutex);
  for (const auto& block : all.blocks) {
    for (std::size_t k = 0; k < stream_kind_count; ++k) {
      totals.items_written[k] += block->items_written[k].load(std::memory_order_relaxed);
      totals.lag_notices[k] += block->lag_notices[k].load(std::memory_order_relaxed);
    }
  }
  return totals;
}

}  // namespace tidewire::metrics
