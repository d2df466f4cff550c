#pragma once
/// Turning what a stream's channel receiver holds into SSE chunks; shared by the streams.

#include "models/broadcast_channel.hpp"
#include "models/sse_frames.hpp"

namespace tidewire {

/// Moves what `receiver` holds into `out`: the items that `wanted` accepts, as data
/// chunks of their shared JSON, and a notice for a lag; looks at no more than `budget`
/// items before asking to yield.
template <typename Item, typename Wanted>
sse::StreamPoll take_from_channel(Receiver<Item>& receiver, sse::ChunkBatch& out, std::size_t budget,
                                  Wanted wanted) {
  typename Receiver<Item>::Item item;
  std::uint64_t missed = 0;
  for (std::size_t looked = 0; looked < budget; ++looked) {
    switch (receiver.try_receive(item, missed)) {
      case Receiver<Item>::Status::item:
        if (wanted(*item)) out.add_data(item->json);
        break;
      case Receiver<Item>::Status::lagged:
        out.add(sse::lag_notice_chunk);
        break;
      case Receiver<Item>::Status::empty:
        return sse::StreamPoll::wait;
      case Receiver<Item>::Status::closed:
        return sse::StreamPoll::finished;
    }
  }
  return sse::StreamPoll::more;
}

}  // namespace tidewire
