#include "state/app_state.hpp"

#include "resume/fleet_resume.hpp"
#include "settings/config.hpp"
#include "sse/catchup_queries.hpp"

namespace tidewire {

void enable_fleet_resume(AppState& state, std::shared_ptr<resume::FleetResume> book) {
  // Nothing is held until the consumer says where it reads from.
  state.os_event_tx.channel().keep_for_resume(&OsEventItem::seq_of, 0);
  state.notification_tx.channel().keep_for_resume(&NotificationItem::seq_of, 0);
  state.deposit_tx.channel().keep_for_resume(&DepositItem::seq_of, 0);
  state.resume_book = book;
  state.fleet_resume = std::move(book);
}

std::shared_ptr<AppState> make_app_state(const AppConfig& config, std::shared_ptr<MongoDbClient> store) {
  ChannelBudgets budgets;
  budgets.all_events = config.all_events_channel_bytes.value_or(budgets.all_events);
  budgets.request = config.request_channel_bytes.value_or(budgets.request);
  budgets.deposit = config.deposit_channel_bytes.value_or(budgets.deposit);
  auto state = std::make_shared<AppState>(budgets);
  if (store) {
    state->catchup_queries = std::make_shared<CatchupQueries>(
        store, config.catchup_history_bytes.value_or(CatchupQueries::default_history_budget));
  }
  state->mongodb_client = std::move(store);
  state->broadcast_token = config.broadcast_token;
  if (config.stall_seconds) state->stall_timeout = std::chrono::seconds(*config.stall_seconds);
  return state;
}

}  // namespace tidewire
