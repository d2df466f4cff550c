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
#include "sse/resume_mode.hpp"
#include "sse/sse_stream.hpp"

namespace tidewire::sse {

template <typename Message, std::string Message::*KeyField, StreamKind Kind>
class SubscriptionStream final : public SseStream {
 public:
  using Item = ChannelItem<Message>;

  /// Subscribes to the items of `key` on `channel`, on the calling thread's loop `loop`.
  /// The client was counted already; the heartbeat is due at once.
  SubscriptionStream(const Sender<Item>& channel, const boost::asio::any_io_executor& loop, std::string key,
                     std::shared_ptr<ClientCounts> counts, Clock::time_point now)
      : SubscriptionStream(subscribe(channel, loop, key), key, std::move(counts), now) {}
  /// The same with a receiver subscribed already (by `subscribe`).
  SubscriptionStream(std::unique_ptr<Receiver<Item>> receiver, std::string key, std::shared_ptr<ClientCounts> counts,
                     Clock::time_point now)
      : receiver_(std::move(receiver)), key_(std::move(key)), counts_(std::move(counts)), heartbeat_(now) {}

  /// A receiver of the items of `key` on `channel`.
  static std::unique_ptr<Receiver<Item>> subscribe(const Sender<Item>& channel,
                                                   const boost::asio::any_io_executor& loop, const std::string& key) {
    return channel.subscribe(loop, key, &key_of);
  }

  /// Resume mode: `start` goes out after the first heartbeat, and every item with its id.
  void resume_with(std::unique_ptr<ResumeStart> start, PositionRefresh refresh = {}) {
    resume_ = std::make_unique<ResumeMode>(std::move(start), std::move(refresh));
  }
  Receiver<Item>& receiver() { return *receiver_; }

  ~SubscriptionStream() override { counts_->stream_closed(Kind, key_); }

  SubscriptionStream(const SubscriptionStream&) = delete;
  SubscriptionStream& operator=(const SubscriptionStream&) = delete;

  /// Due heartbeats first, then the items of the key and lag notices.
  StreamPoll poll(ChunkBatch& out, Clock::time_point now, std::size_t budget) override {
    if (resume_ && resume_->poll_stop(out)) return StreamPoll::finished;
    bool beat = false;
    for (; heartbeat_.take_due(now); beat = true) out.add(heartbeat_chunk);
    if (!resume_) return take_from_channel(*receiver_, out, budget, Kind, now);
    return resume_->poll_items(out, *receiver_, budget, Kind, now, beat);
  }

  Clock::time_point next_wake() const override { return heartbeat_.next_due(); }
  void wake_on_news(NewsListener& listener) override {
    receiver_->wake_on_news(listener);
    if (resume_) resume_->listen(listener);
  }

  /// The key of a channel item, by which the channel's loop feed files it.
  static std::string_view key_of(const Item& item) { return item.value.*KeyField; }

 private:
  std::unique_ptr<Receiver<Item>> receiver_;
  std::string key_;
  std::shared_ptr<ClientCounts> counts_;
  HeartbeatSchedule heartbeat_;
  std::unique_ptr<ResumeMode> resume_;
};

using RequestStream = SubscriptionStream<NotificationMessage, &NotificationMessage::request_account_address,
                                         StreamKind::request>;
using DepositStream = SubscriptionStream<DepositMessage, &DepositMessage::zephyx_account_address,
                                         StreamKind::deposit>;

}  // namespace tidewire::sse
