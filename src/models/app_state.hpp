#pragma once
/// The shared state that ties producers to streams: the channels, the client counters and
/// the event store, given to every HTTP handler. Immutable after creation; shared.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "clients/mongodb_client.hpp"
#include "models/broadcast_channel.hpp"
#include "models/client_counts.hpp"
#include "models/os_event_payload.hpp"
#include "models/sse_notification.hpp"

namespace tidewire {

class CatchupQueries;

/// A channel item: the value and its compact JSON, written once when the item is made
/// and shared by every stream that forwards it.
template <typename T>
struct ChannelItem {
  T value;
  std::string json;

  static std::shared_ptr<const ChannelItem> make(T value) {
    std::string json = value.to_json_text();
    return std::make_shared<const ChannelItem>(ChannelItem{std::move(value), std::move(json)});
  }

  /// What an item holds, for the channels' byte budgets: its JSON, and as much again for
  /// the value it was written from.
  static std::size_t bytes(const ChannelItem& item) { return sizeof(ChannelItem) + 2 * item.json.size(); }
};

using OsEventItem = ChannelItem<OsEventPayload>;
using NotificationItem = ChannelItem<NotificationMessage>;
using DepositItem = ChannelItem<DepositMessage>;

inline constexpr std::size_t all_events_capacity = 50000;
inline constexpr std::size_t request_capacity = 1000;
inline constexpr std::size_t deposit_capacity = 1000;

/// Bytes each channel's items may hold at most; past it the oldest go.
struct ChannelBudgets {
  std::size_t all_events = std::size_t{256} << 20;
  std::size_t request = std::size_t{16} << 20;
  std::size_t deposit = std::size_t{16} << 20;
};

/// The shutdown channel: an empty signal for those who subscribed before it was sent.
/// Thread-safe; waitable from plain threads.
class ShutdownChannel {
 public:
  class Receiver {
   public:
    /// Whether a signal was sent since this receiver subscribed.
    bool signalled() const;
    /// Waits up to `timeout` for a signal; returns `signalled()`.
    bool wait_for(std::chrono::milliseconds timeout) const;

    /// Calls `heard` (on the sending thread, so it must only wake somebody) when a signal
    /// is sent, or at once when one was sent already, for as long as the result lives.
    class Listening;
    [[nodiscard]] Listening listen(std::function<void()> heard) const;

   private:
    friend class ShutdownChannel;
    Receiver(std::shared_ptr<ShutdownChannel> channel, std::uint64_t start)
        : channel_(std::move(channel)), start_(start) {}
    std::shared_ptr<ShutdownChannel> channel_;
    std::uint64_t start_;
  };

  /// Sends one signal; returns whether anybody had subscribed.
  bool send();
  static Receiver subscribe(const std::shared_ptr<ShutdownChannel>& channel);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable signalled_;
  std::uint64_t sent_ = 0;
  std::size_t subscribers_ = 0;
  std::uint64_t next_listener_ = 0;
  std::map<std::uint64_t, std::function<void()>> listeners_;
};

class ShutdownChannel::Receiver::Listening {
 public:
  Listening(std::shared_ptr<ShutdownChannel> channel, std::uint64_t id) : channel_(std::move(channel)), id_(id) {}
  ~Listening();
  Listening(Listening&& other) noexcept : channel_(std::move(other.channel_)), id_(other.id_) {}
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

 private:
  std::shared_ptr<ShutdownChannel> channel_;
  std::uint64_t id_;
};

struct AppState {
  explicit AppState(ChannelBudgets budgets = {})
      : os_event_tx(all_events_capacity, budgets.all_events, &OsEventItem::bytes),
        notification_tx(request_capacity, budgets.request, &NotificationItem::bytes),
        deposit_tx(deposit_capacity, budgets.deposit, &DepositItem::bytes) {}

  Sender<OsEventItem> os_event_tx;
  Sender<NotificationItem> notification_tx;
  Sender<DepositItem> deposit_tx;
  std::shared_ptr<ClientCounts> client_counts = std::make_shared<ClientCounts>();
  std::shared_ptr<MongoDbClient> mongodb_client;
  /// The catch-up queries of `/events`, shared between clients; none without a store.
  std::shared_ptr<CatchupQueries> catchup_queries;
  /// Bearer token that `POST /broadcast` requires; none: broadcasting is refused.
  std::optional<std::string> broadcast_token;
};

}  // namespace tidewire
