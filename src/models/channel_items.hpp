#pragma once
/// The items of the three channels: a value and its compact JSON, written once when the
/// item is made and shared by every stream that forwards it.

#include <cstddef>
#include <memory>
#include <string>

#include "models/os_event_payload.hpp"
#include "models/sse_notification.hpp"

namespace tidewire {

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

}  // namespace tidewire
