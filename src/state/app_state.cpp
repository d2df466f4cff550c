#include "state/app_state.hpp"

#include "resume/fleet_resume.hpp"
#include "settings/config.hpp"
#include "sse/catchup_queries.hpp"
#include "store/resume_log.hpp"

namespace tidewire {

void enable_resume(AppState& state, std::shared_ptr<ResumeLog> log) {
  state.os_event_tx.channel().keep_for_resume(&OsEventItem::seq_of, log->seeded_seq(StreamKind::all_events));
  state.notification_tx.channel().keep_for_resume(&NotificationItem::seq_of, log->seeded_seq(StreamKind::request));
  state.deposit_tx.channel().keep_for_resume(&DepositItem::seq_of, log->seeded_seq(StreamKind::deposit));
  log->on_unknown_fate([all_events = state.os_event_tx, requests = state.notification_tx,
                        deposits = state.deposit_tx](StreamKind kind, std::uint64_t seq) {
    switch (kind) {
      case StreamKind::all_events:
        all_events.channel().mark_unsent(seq);
        break;
      case StreamKind::request:
        requests.channel().mark_unsent(seq);
        break;
      case StreamKind::deposit:
        deposits.channel().mark_unsent(seq);
        break;
    }
  });
  // A kept broadcast goes out before its event's insert has ended: catch-up queries wait
  // for the inserts under way.
  if (state.catchup_queries) state.catchup_queries->wait_for_inserts_before_reading();
  state.resume_book = log;
  state.resume_log = std::move(log);
}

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
