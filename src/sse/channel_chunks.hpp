#pragma once
/// Turning what a stream's channel receiver holds into SSE chunks; shared by the streams.

#include "channels/receiver.hpp"
#include "sse/sse_frames.hpp"

namespace tidewire::sse {

/// Moves what `receiver` holds into `out`: its items, as data chunks of their shared JSON,
/// and a notice for a lag; looks at no more than `budget` items before asking to yield.
template <typename Item>
StreamPoll take_from_channel(Receiver<Item>& receiver, ChunkBatch& out, std::size_t budget) {
  typename Receiver<Item>::Item item;
  std::uint64_t missed = 0;
  for (std::size_t looked = 0; looked < budget; ++looked) {
    switch (receiver.try_receive(item, missed)) {
      case Receiver<Item>::Status::item:
        out.add_data(item->json);
        break;
      case Receiver<Item>::Status::lagged:
        out.add(lag_notice_chunk);
        break;
      case Receiver<Item>::Status::empty:
        return StreamPoll::wait;
      case Receiver<Item>::Status::closed:
        return StreamPoll::finished;
    }
  }
  return StreamPoll::more;
}

}  // namespace tidewire::sse
