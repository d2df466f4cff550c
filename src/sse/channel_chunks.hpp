#pragma once
/// Turning what a stream's channel receiver holds into SSE chunks; shared by the streams.

#include "channels/receiver.hpp"
#include "metrics/stream_counters.hpp"
#include "sse/sse_frames.hpp"

namespace tidewire::sse {

/// Moves what `receiver` holds into `out`: its items, as data chunks of their shared JSON,
/// and a notice for a lag; looks at no more than `budget` items before asking to yield.
/// Counts what it added for the streams of `kind`.
template <typename Item>
StreamPoll take_from_channel(Receiver<Item>& receiver, ChunkBatch& out, std::size_t budget,
                             metrics::StreamKind kind) {
  const Item* item = nullptr;
  std::uint64_t missed = 0;
  std::uint64_t items = 0;
  std::uint64_t lags = 0;
  StreamPoll poll = StreamPoll::more;
  for (std::size_t looked = 0; looked < budget && poll == StreamPoll::more; ++looked) {
    switch (receiver.try_receive(item, missed)) {
      case Receiver<Item>::Status::item:
        out.add_data(item->json);
        ++items;
        break;
      case Receiver<Item>::Status::lagged:
        out.add(lag_notice_chunk);
        ++lags;
        break;
      case Receiver<Item>::Status::empty:
        poll = StreamPoll::wait;
        break;
      case Receiver<Item>::Status::closed:
        poll = StreamPoll::finished;
        break;
    }
  }
  metrics::count_stream_output(kind, items, lags);
  return poll;
}

}  // namespace tidewire::sse
