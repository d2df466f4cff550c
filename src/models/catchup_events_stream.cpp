#include "models/catchup_events_stream.hpp"

#include "common/logging.hpp"
#include "models/camel_case_keys.hpp"

namespace tidewire {
namespace {

auto logger() {
  static const auto instance = logging::logger_for("tidewire::models::catchup_events_stream");
  return instance;
}

}  // namespace

CatchupEventsStream::CatchupEventsStream(std::vector<MongodbOsEventPayload> history,
                                         std::unique_ptr<Receiver<OsEventItem>> receiver,
                                         std::shared_ptr<ClientCounts> counts,
                                         sse::Clock::time_point now)
    : history_(std::move(history)),
      replaying_(!history_.empty()),
      receiver_(std::move(receiver)),
      counts_(std::move(counts)),
      heartbeat_(now) {}

CatchupEventsStream::~CatchupEventsStream() { counts_->all_events_closed(); }

sse::StreamPoll CatchupEventsStream::poll(sse::ChunkBatch& out, sse::Clock::time_point now,
                                          std::size_t budget) {
  if (replaying_) {
    for (std::size_t sent = 0; sent < budget && next_history_ < history_.size(); ++sent) {
      OsEventPayload item = history_[next_history_++].to_os_event_paylload_response();
      rename_keys_to_camel_case(item.payload);
      out.add_data(item.to_json_text());
    }
    if (next_history_ == history_.size()) {
      replaying_ = false;
      logger()->info("Finished replaying historical events, switching to live stream");
    }
    return sse::StreamPoll::more;
  }
  while (heartbeat_.take_due(now)) out.add(sse::heartbeat_chunk);
  Receiver<OsEventItem>::Item item;
  std::uint64_t missed = 0;
  for (std::size_t looked = 0; looked < budget; ++looked) {
    switch (receiver_->try_receive(item, missed)) {
      case Receiver<OsEventItem>::Status::item:
        out.add_data(item->json);
        break;
      case Receiver<OsEventItem>::Status::lagged:
        out.add(sse::lag_notice_chunk);
        break;
      case Receiver<OsEventItem>::Status::empty:
        return sse::StreamPoll::wait;
      case Receiver<OsEventItem>::Status::closed:
        return sse::StreamPoll::finished;
    }
  }
  return sse::StreamPoll::more;
}

}  // namespace tidewire
