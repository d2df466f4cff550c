#pragma once
/// The all-events stream: first the stored events of the client's catch-up window, oldest
/// first and with camel-case payload keys, then every live item of the all-events channel
/// between heartbeats. Lives on one event loop; counts its client out when destroyed.

#include <memory>

#include "channels/receiver.hpp"
#include "metrics/client_counts.hpp"
#include "models/channel_items.hpp"
#include "sse/catchup_history.hpp"
#include "sse/resume_mode.hpp"
#include "sse/sse_stream.hpp"

namespace tidewire::sse {

class CatchupEventsStream final : public SseStream {
 public:
  /// The client was counted already; the heartbeat is due at once. The replay starts at
  /// item `first` of the history.
  CatchupEventsStream(std::shared_ptr<const CatchupHistory> history,
                      std::unique_ptr<Receiver<OsEventItem>> receiver,
                      std::shared_ptr<ClientCounts> counts, Clock::time_point now, std::size_t first = 0);
  ~CatchupEventsStream() override;

  CatchupEventsStream(const CatchupEventsStream&) = delete;
  CatchupEventsStream& operator=(const CatchupEventsStream&) = delete;

  /// Resume mode: after the history and the first heartbeat, `start` goes out, and every
  /// live item with its id.
  void resume_with(std::unique_ptr<ResumeStart> start, PositionRefresh refresh = {}) {
    resume_ = std::make_unique<ResumeMode>(std::move(start), std::move(refresh));
  }

  /// Replay: up to `budget` stored events, without heartbeats. Live: due heartbeats, then
  /// up to `budget` items and lag notices.
  StreamPoll poll(ChunkBatch& out, Clock::time_point now, std::size_t budget) override;

  Clock::time_point next_wake() const override { return heartbeat_.next_due(); }
  void wake_on_news(NewsListener& listener) override {
    receiver_->wake_on_news(listener);
    if (resume_) resume_->listen(listener);
  }
  std::shared_ptr<HistoryBudget> replay_budget() const override {
    return replaying_ && history_ ? history_->budget() : nullptr;
  }

 private:
  /// Shared with the other clients of the same query; let go once replayed.
  std::shared_ptr<const CatchupHistory> history_;
  std::size_t next_history_ = 0;
  bool replaying_;
  std::unique_ptr<Receiver<OsEventItem>> receiver_;
  std::shared_ptr<ClientCounts> counts_;
  HeartbeatSchedule heartbeat_;
  std::unique_ptr<ResumeMode> resume_;
};

}  // namespace tidewire::sse
