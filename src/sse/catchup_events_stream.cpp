#include "sse/catchup_events_stream.hpp"

#include "common/log_targets.hpp"
#include "common/logging.hpp"
#include "sse/sse_stream.hpp"

namespace tidewire::sse {
namespace {

auto logger() {
  static const auto instance = logging::logger_for(log_targets::catchup_events_stream);
  return instance;
}

}  // namespace

CatchupEventsStream::CatchupEventsStream(std::shared_ptr<const CatchupHistory> history,
                                         std::unique_ptr<Receiver<OsEventItem>> receiver,
                                         std::shared_ptr<ClientCounts> counts,
                                         Clock::time_point now, std::size_t first)
    : history_(std::move(history)),
      next_history_(first),
      replaying_(history_ && first < history_->size()),
      receiver_(std::move(receiver)),
      counts_(std::move(counts)),
      heartbeat_(now) {
  if (!replaying_) history_.reset();
}

CatchupEventsStream::~CatchupEventsStream() { counts_->all_events_closed(); }

StreamPoll CatchupEventsStream::poll(ChunkBatch& out, Clock::time_point now,
                                          std::size_t budget) {
  if (replaying_) {
    // A replay is written in pieces of about this size: a thousand clients replaying at
    // once then hold a piece each, not a history's worth of batches.
    constexpr std::size_t replay_piece_bytes = 16 * 1024;
    std::size_t sent = 0;
    for (; sent < budget && next_history_ < history_->size() && out.bytes().size() < replay_piece_bytes; ++sent) {
      out.add_data(history_->item(next_history_++));
    }
    metrics::count_stream_output(StreamKind::all_events, sent, 0);
    if (next_history_ == history_->size()) {
      replaying_ = false;
      history_.reset();
      logger()->info("Finished replaying historical events, switching to live stream");
    }
    return StreamPoll::more;
  }
  if (resume_ && resume_->poll_stop(out)) return StreamPoll::finished;
  bool beat = false;
  for (; heartbeat_.take_due(now); beat = true) out.add(heartbeat_chunk);
  if (!resume_) return take_from_channel(*receiver_, out, budget, StreamKind::all_events, now);
  return resume_->poll_items(out, *receiver_, budget, StreamKind::all_events, now, beat);
}

}  // namespace tidewire::sse
