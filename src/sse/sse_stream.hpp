#pragma once
/// What an SSE session asks of the stream it serves: the chunks that are ready, when the
/// next heartbeat is due, and to be told of news on the stream's channel; and the one way
/// every stream turns what its channel receiver holds into chunks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "channels/news_listener.hpp"
#include "channels/receiver.hpp"
#include "metrics/stream_counters.hpp"
#include "sse/sse_frames.hpp"

namespace tidewire {
class HistoryBudget;
}

namespace tidewire::sse {

class SseStream {
 public:
  virtual ~SseStream() = default;

  /// Adds what is ready to `out` (due heartbeats, items, notices), looking at no more
  /// than `budget` items.
  virtual StreamPoll poll(ChunkBatch& out, Clock::time_point now, std::size_t budget) = 0;
  /// When the next heartbeat is due.
  virtual Clock::time_point next_wake() const = 0;
  /// Tells `listener` once when the stream's channel has news for it.
  virtual void wake_on_news(NewsListener& listener) = 0;
  /// While the stream replays a shared history: the budget the history counts against, so
  /// that a replay whose client stops reading can be asked to let it go.
  virtual std::shared_ptr<HistoryBudget> replay_budget() const { return nullptr; }
};

/// Moves what `receiver` holds into `out`: its items, as data chunks of their shared JSON
/// (with their ids when given the client's `position`), and a notice for a lag; looks at
/// no more than `budget` items before asking to yield. A stream with ids passes over the
/// numbered items at or below its position (the client has them) and moves the position
/// with each item it sends; it ends at a lag instead of a notice: its client comes back
/// with its last id and misses nothing. Counts what it added for the streams of `kind`, and
/// each item's time from its receipt to `now` (the write follows at once).
template <typename Item>
StreamPoll take_from_channel(Receiver<Item>& receiver, ChunkBatch& out, std::size_t budget,
                             StreamKind kind, Clock::time_point now, std::uint64_t* position = nullptr) {
  const bool with_ids = position != nullptr;
  const Item* item = nullptr;
  std::uint64_t missed = 0;
  metrics::StreamOutputCounter counted(kind);
  StreamPoll poll = StreamPoll::more;
  for (std::size_t looked = 0; looked < budget && poll == StreamPoll::more; ++looked) {
    switch (receiver.try_receive(item, missed)) {
      case Receiver<Item>::Status::item:
        if (with_ids) {
          if (item->seq != 0 && item->seq <= *position) break;
          *position = std::max(*position, item->seq);
          out.add_item(item->id, item->json);
        } else {
          out.add_data(item->json);
        }
        counted.live_item(now - item->received);
        break;
      case Receiver<Item>::Status::lagged:
        if (with_ids) {
          poll = StreamPoll::finished;
          break;
        }
        out.add(lag_notice_chunk);
        counted.lag_notice();
        break;
      case Receiver<Item>::Status::empty:
        poll = StreamPoll::wait;
        break;
      case Receiver<Item>::Status::closed:
        poll = StreamPoll::finished;
        break;
    }
  }
  return poll;
}

}  // namespace tidewire::sse
