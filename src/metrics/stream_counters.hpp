#pragma once
/// What the SSE streams write, counted on the fan-out path: each event loop counts into a
/// block of its own (no shared cache line, no locked instruction) and a scrape sums the
/// blocks.

#include <array>
#include <cstddef>
#include <cstdint>

#include "metrics/stream_kind.hpp"

namespace tidewire::metrics {

struct StreamTotals {
  std::array<std::uint64_t, stream_kind_count> items_written{};
  std::array<std::uint64_t, stream_kind_count> lag_notices{};
};

/// Adds to the calling thread's counts of `kind`.
void count_stream_output(StreamKind kind, std::uint64_t items, std::uint64_t lag_notices);

/// The sums over every thread that ever counted.
StreamTotals stream_totals();

}  // namespace tidewire::metrics
