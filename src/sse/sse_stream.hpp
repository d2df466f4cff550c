#pragma once
/// What an SSE session asks of the stream it serves: the chunks that are ready, when the
/// next heartbeat is due, and to be told of news on the stream's channel.

#include <cstddef>

#include "channels/news_listener.hpp"
#include "sse/sse_frames.hpp"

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
};

}  // namespace tidewire::sse
