#pragma once
/// The live subscription streams: every item of one channel whose key field equals the
/// stream's key (byte for byte) goes to the client, between heartbeats. One design for
/// request notifications (`RequestStream`) and deposit notifications (`DepositStream`).
/// Lives on one event loop; counts its client out when destroyed.

#include <boost/asio/steady_timer.hpp>

#include "models/app_state.hpp"
#include "models/sse_frames.hpp"

namespace tidewire {

template <typename Message, std::string Message::*KeyField, ClientCounts::Keyed Kind>
class SubscriptionStream {
 public:
  using Item = ChannelItem<Message>;

  /// The client was counted already; the heartbeat is due at once.
  SubscriptionStream(std::unique_ptr<Receiver<Item>> receiver, std::string key,
                     std::shared_ptr<ClientCounts> counts, sse::Clock::time_point now)
      : receiver_(std::move(receiver)), key_(std::move(key)), counts_(std::move(counts)),
        heartbeat_(now) {}

  ~SubscriptionStream() { counts_->stream_closed(Kind, key_); }

  SubscriptionStream(const SubscriptionStream&) = delete;
  SubscriptionStream& operator=(const SubscriptionStream&) = delete;

  /// Adds what is ready to `out`: due heartbeats first, then the matching items, lag
  /// notices; looks at no more than `budget` items before asking to yield.
  sse::StreamPoll poll(sse::ChunkBatch& out, sse::Clock::time_point now, std::size_t budget) {
    while (heartbeat_.take_due(now)) out.add(sse::heartbeat_chunk);
    typename Receiver<Item>::Item item;
    std::uint64_t missed = 0;
    for (std::size_t looked = 0; looked < budget; ++looked) {
      switch (receiver_->try_receive(item, missed)) {
        case Receiver<Item>::Status::item:
          if ((item->value).*KeyField == key_) out.add_data(item->json);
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

  sse::Clock::time_point next_wake() const { return heartbeat_.next_due(); }
  void wake_on_news(boost::asio::steady_timer& timer) { receiver_->wake_on_news(timer); }

 private:
  std::unique_ptr<Receiver<Item>> receiver_;
  std::string key_;
  std::shared_ptr<ClientCounts> counts_;
  sse::HeartbeatSchedule heartbeat_;
};

using RequestStream = SubscriptionStream<NotificationMessage, &NotificationMessage::request_account_address,
                                         ClientCounts::Keyed::request>;
using DepositStream = SubscriptionStream<DepositMessage, &DepositMessage::zephyx_account_address,
                                         ClientCounts::Keyed::deposit>;

}  // namespace tidewire
