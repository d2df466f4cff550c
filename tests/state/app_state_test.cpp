#include "state/app_state.hpp"

#include <map>
#include <string>
#include <tuple>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "settings/config.hpp"

namespace tidewire {
namespace {

struct Held {
  std::size_t items;
  std::size_t bytes;
};

/// Sends three items made of `value` to a channel with one subscriber; what the channel
/// holds afterwards.
template <typename Item, typename Value>
Held held_after_three(const Sender<Item>& channel, Value value) {
  boost::asio::io_context io;
  auto receiver = channel.subscribe(io.get_executor());
  for (int i = 0; i < 3; ++i) channel.send(Item::make(value));
  return Held{channel.held().items, channel.held().bytes};
}

TEST(AppState, TakesEachChannelsByteBudgetFromTheSettings) {
  const std::string text(1000, 'x');
  const OsEventPayload event{"id", 1, text.c_str()};
  NotificationMessage notification;
  notification.span_id = text;
  DepositMessage deposit;
  deposit.zephyx_account_address = text;
  // Each channel is given room for two and a half of its items.
  auto room_for_two = [](std::size_t item_bytes) { return std::to_string(item_bytes * 5 / 2); };
  std::map<std::string, std::string> env{
      {"PORT", "8080"},
      {"CHECKPOINT_EVENTS_AMQP_URL", "amqp://guest:guest@127.0.0.1:5672/%2f"},
      {"CHECKPOINT_EVENTS_EXCHANGE", "checkpoints"},
      {"SSE_NOTIFICATIONS_QUEUE", "sse"},
      {"ZEPHYX_RPC_URL", "http://127.0.0.1:8899"},
      {"MONGODB_URL", "mongodb://127.0.0.1:27017"},
      {"TIDEWIRE_ALL_EVENTS_CHANNEL_BYTES", room_for_two(OsEventItem::bytes(*OsEventItem::make(event)))},
      {"TIDEWIRE_REQUEST_CHANNEL_BYTES", room_for_two(NotificationItem::bytes(*NotificationItem::make(notification)))},
      {"TIDEWIRE_DEPOSIT_CHANNEL_BYTES", room_for_two(DepositItem::bytes(*DepositItem::make(deposit)))},
  };
  ConfigOutcome outcome = parse_app_config({}, [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  ASSERT_TRUE(outcome.config) << outcome.standard_error;
  std::shared_ptr<AppState> state = make_app_state(*outcome.config, nullptr);

  for (const auto& [channel, held, budget] :
       {std::tuple{"all events", held_after_three(state->os_event_tx, event), "TIDEWIRE_ALL_EVENTS_CHANNEL_BYTES"},
        std::tuple{"request", held_after_three(state->notification_tx, notification), "TIDEWIRE_REQUEST_CHANNEL_BYTES"},
        std::tuple{"deposit", held_after_three(state->deposit_tx, deposit), "TIDEWIRE_DEPOSIT_CHANNEL_BYTES"}}) {
    EXPECT_EQ(held.items, 2u) << channel;
    EXPECT_LE(held.bytes, std::stoul(env[budget])) << channel;
  }
  // Without the settings, the defaults hold all three.
  std::shared_ptr<AppState> defaults = make_app_state(AppConfig{}, nullptr);
  EXPECT_EQ(held_after_three(defaults->os_event_tx, event).items, 3u);
}

}  // namespace
}  // namespace tidewire
