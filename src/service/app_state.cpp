#include "service/app_state.hpp"

#include "settings/config.hpp"
#include "sse/catchup_queries.hpp"

namespace tidewire {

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
