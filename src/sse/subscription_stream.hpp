#pragma once
/// The live subscription streams: every item of one channel whose key field equals the
/// stream's key (byte for byte) goes to the client, between heartbeats. One design for
/// request notifications (`RequestStream`) and deposit notifications (`DepositStream`).
/// Lives on one event loop; counts its client out when destroyed.

#include <memory>
#include <string>
#include <string_view>

#include "channels/sender.hpp"
#include "metrics/client_counts.hpp"
#include "models/channel_items.hpp"
#include "sse/sse_stream.hpp"

namespace tidewire::sse {

template <typename Message, std::string Message::*KeyField, metrics::StreamKind Kind>
class SubscriptionStream final : public SseStream {
 public:
  using Item = ChannelItem<Message>;

  /// Subscribes to the items of `key` on `channel`, on the calling thread's loop `loop`.
  /// The client was counted already; the heartbeat is due at once.
  SubscriptionStream(const Sender<Item>& channel, const boost::asio::any_io_executor& loop, std::string key,
                     std::shared_ptr<ClientCounts> counts, Clock::time_point now)
      : receiver_(channel.subscribe(loop, key, &key_of)),
        key_(std::move(key)),
        counts_(std::move(counts)),
        heartbeat_(now) {}

  ~SubscriptionStream() override { counts_->stream_closed(Kind, key_); }

  SubscriptionStream(const SubscriptionStream&) = delete;
  SubscriptionStream& operator=(const SubscriptionStream&) = delete;

  /// Due heartbeats first, then the items of the key and lag notices.
  StreamPoll poll(ChunkBatch& out, Clock::time_point now, std::size_t budget) override {
    while (heartbeat_.take_due(now)) out.add(heartbeat_chunk);
    return take_from_channel(*receiver_, out, budget, Kind, now);
  }

  Clock::time_point next_wake() const override { return heartbeat_.next_due(); }
  void wake_on_news(NewsListener& listener) override { receiver_->wake_on_news(listener); }

 private:
  /// The key of a channel item, by which the channel's loop feed files it.
  static std::string_view key_of(const Item& item) { return item.value.*KeyField; }

  std::unique_ptr<Receiver<Item>> receiver_;
  std::string key_;
  std::shared_ptr<ClientCounts> counts_;
  HeartbeatSchedule heartbeat_;
};

using RequestStream = SubscriptionStream<NotificationMessage, &NotificationMessage::request_account_address,
                                         metrics::StreamKind::request>;
using DepositStream = SubscriptionStream<DepositMessage, &DepositMessage::zephyx_account_address,
                                         metrics::StreamKind::deposit>;

}  // namespace tidewire::sse
