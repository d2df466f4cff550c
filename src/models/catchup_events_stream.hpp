#pragma once
/// The all-events stream: first the stored events of the client's catch-up window, oldest
/// first and with camel-case payload keys, then every live item of the all-events channel
/// between heartbeats. Lives on one event loop; counts its client out when destroyed.

#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "models/app_state.hpp"
#include "models/catchup_history.hpp"
#include "models/sse_frames.hpp"

namespace tidewire {

class CatchupEventsStream {
 public:
  /// The client was counted already; the heartbeat is due at once.
  CatchupEventsStream(std::shared_ptr<const CatchupHistory> history,
                      std::unique_ptr<Receiver<OsEventItem>> receiver,
                      std::shared_ptr<ClientCounts> counts, sse::Clock::time_point now);
  ~CatchupEventsStream();

  CatchupEventsStream(const CatchupEventsStream&) = delete;
  CatchupEventsStream& operator=(const CatchupEventsStream&) = delete;

  /// Replay: up to `budget` stored events, without heartbeats. Live: due heartbeats, then
  /// up to `budget` items and lag notices.
  sse::StreamPoll poll(sse::ChunkBatch& out, sse::Clock::time_point now, std::size_t budget);

  sse::Clock::time_point next_wake() const { return heartbeat_.next_due(); }
  void wake_on_news(void (*notify)(void*), void* context) { receiver_->wake_on_news(notify, context); }

 private:
  /// Shared with the other clients of the same query; let go once replayed.
  std::shared_ptr<const CatchupHistory> history_;
  std::size_t next_history_ = 0;
  bool replaying_;
  std::unique_ptr<Receiver<OsEventItem>> receiver_;
  std::shared_ptr<ClientCounts> counts_;
  sse::HeartbeatSchedule heartbeat_;
};

}  // namespace tidewire
