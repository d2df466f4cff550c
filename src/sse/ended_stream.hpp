#pragma once
/// A stream that ends at once, without a chunk: for a resuming client whose missed items
/// could not be read. A browser takes the end of a 200 stream as a cut and comes back with
/// the same id; any other status would end its EventSource for good.

#include "sse/sse_stream.hpp"

namespace tidewire::sse {

class EndedStream final : public SseStream {
 public:
  StreamPoll poll(ChunkBatch&, Clock::time_point, std::size_t) override { return StreamPoll::finished; }
  Clock::time_point next_wake() const override { return Clock::time_point::max(); }
  void wake_on_news(NewsListener&) override {}
};

}  // namespace tidewire::sse
