#pragma once
/// The live subscription streams: every item of one channel whose key field equals the
/// stream's key (byte for byte) goes to the client, between heartbeats. One design for
/// request notifications (`RequestStream`) and deposit notifications (`DepositStream`).
/// Lives on one event loop; counts its client out when destroyed.

#include <boost/asio/steady_timer.hpp>

#include "models/app_state.hpp"
#include "models/channel_chunks.hpp"
#include "models/sse_frames.hpp"

namespace tidewire {

template <typename Message, std::string Message::*KeyField, ClientCounts::Keyed Kind>
class SubscriptionStream {
 public:
  using Item = ChannelItem<Message>;

  /// The key of a channel item, for subscribing to one key.
  static std::string_view key_of(const Item& item) { return item.value.*KeyField; }

  /// The client was counted already; the heartbeat is due at once. The receiver may be
  /// subscribed to the stream's key only (items of other keys are skipped here anyway).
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
    return take_from_channel(*receiver_, out, budget,
                             [this](const Item& item) { return item.value.*KeyField == key_; });
  }

  sse::Clock::time_point next_wake() const { return heartbeat_.next_due(); }
  void wake_on_news(void (*notify)(void*), void* context) { receiver_->wake_on_news(notify, context); }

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
