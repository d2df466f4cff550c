#pragma once
/// The items of the three channels: a value and its compact JSON, written once when the
/// item is made and shared by every stream that forwards it, and when what it came from
/// was received (for the delivery-to-write latency).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "models/os_event_payload.hpp"
#include "models/sse_notification.hpp"

namespace tidewire {

template <typename T>
struct ChannelItem {
  using Clock = std::chrono::steady_clock;

  // What a stream reads of every item comes first, on the item's first cache line.
  std::string json;
  /// When the delivery or the request the item comes from was received.
  Clock::time_point received;
  T value;
  /// For clients that resume: the item's id and resume sequence number, when it was kept
  /// (empty and 0 otherwise).
  std::string id;
  std::uint64_t seq = 0;

  static std::shared_ptr<const ChannelItem> make(T value, Clock::time_point received = Clock::now()) {
    return make_unsent(std::move(value), received);
  }
  /// The same, still open to receive its id and number before it is sent.
  static std::shared_ptr<ChannelItem> make_unsent(T value, Clock::time_point received = Clock::now()) {
    std::string json = value.to_json_text();
    return std::make_shared<ChannelItem>(ChannelItem{std::move(json), received, std::move(value), {}, 0});
  }

  /// What an item holds, for the channels' byte budgets: its JSON, and as much again for
  /// the value it was written from.
  static std::size_t bytes(const ChannelItem& item) {
    return sizeof(ChannelItem) + 2 * item.json.size() + item.id.size();
  }
  static std::uint64_t seq_of(const ChannelItem& item) { return item.seq; }
};

using OsEventItem = ChannelItem<OsEventPayload>;
using NotificationItem = ChannelItem<NotificationMessage>;
using DepositItem = ChannelItem<DepositMessage>;

}  // namespace tidewire
