#pragma once
/// The shared state that ties producers to streams: the channels, the client counters and
/// the event store, given to every HTTP handler. Immutable after creation; shared.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "channels/sender.hpp"
#include "metrics/client_counts.hpp"
#include "models/channel_items.hpp"
#include "sse/sse_session.hpp"
#include "state/service_status.hpp"

namespace tidewire {

struct AppConfig;
class CatchupQueries;
namespace fleet {
class BroadcastPublisher;
}
class MongoDbClient;
namespace resume {
class ResumeBook;
class FleetResume;
}  // namespace resume

inline constexpr std::size_t all_events_capacity = 50000;
inline constexpr std::size_t request_capacity = 1000;
inline constexpr std::size_t deposit_capacity = 1000;

/// Bytes each channel's items may hold at most; past it the oldest go.
struct ChannelBudgets {
  std::size_t all_events = std::size_t{256} << 20;
  std::size_t request = std::size_t{16} << 20;
  std::size_t deposit = std::size_t{16} << 20;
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
  /// Whether the broker and the store answer, for readiness.
  std::shared_ptr<ServiceStatus> status = std::make_shared<ServiceStatus>();
  std::shared_ptr<MongoDbClient> mongodb_client;
  /// The catch-up queries of `/events`, shared between clients; none without a store.
  std::shared_ptr<CatchupQueries> catchup_queries;
  /// With resume on: what gives the items their ids and replays what the channels no
  /// longer hold; none: resume is off.
  std::shared_ptr<resume::ResumeBook> resume_book;
  /// With resume on in a fleet: the fleet's book, whose ids the consumer puts on items.
  std::shared_ptr<resume::FleetResume> fleet_resume;
  /// In a fleet: where `POST /broadcast` publishes to; none: it stores and sends itself.
  std::shared_ptr<fleet::BroadcastPublisher> broadcast_publisher;
  /// Bearer token that `POST /broadcast` requires; none: broadcasting is refused.
  std::optional<std::string> broadcast_token;
  /// How long an SSE client may take nothing of what is written to it.
  std::chrono::seconds stall_timeout = sse::default_stall_timeout;
};

/// Turns resume on in a fleet: the channels keep their items, numbered from their places
/// in the fleet's stream by `book`.
void enable_fleet_resume(AppState& state, std::shared_ptr<resume::FleetResume> book);

/// The state of a service with `config`'s channel budgets, broadcast token and `store`.
std::shared_ptr<AppState> make_app_state(const AppConfig& config, std::shared_ptr<MongoDbClient> store);

}  // namespace tidewire
