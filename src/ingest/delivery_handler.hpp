#pragma once
/// The handling of one delivery: parse the checkpoint event, classify it by its
/// publishing source, store it once (retrying while the store is away) and send it to
/// the request, deposit and all-events channels. Runs on the consumer's thread; the
/// store and the chain node are reached through two blocking calls.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "channels/sender.hpp"
#include "channels/shutdown_channel.hpp"
#include "common/amqp/amqp_consumer.hpp"
#include "common/result.hpp"
#include "common/shared_structs/checkpoint_event.hpp"
#include "common/shared_structs/data_envelope.hpp"
#include "fleet/stream_place.hpp"
#include "ingest/fleet_reading.hpp"
#include "ingest/zephyx_rpc_client.hpp"
#include "models/channel_items.hpp"
#include "settings/config.hpp"
#include "state/app_state.hpp"
#include "store/fleet_records.hpp"
#include "store/stored_places_writer.hpp"
#include "store/insert_outcome.hpp"
#include "store/mongodb_client.hpp"
#include "resume/fleet_resume.hpp"

namespace tidewire {

/// A body larger than a stored document may be can never be stored: it is not parsed,
/// nor even kept when it arrives.
inline constexpr std::size_t max_event_body_bytes = 16 * 1024 * 1024;

/// Stores one event document; blocks.
using InsertEvent = std::function<InsertOutcome(const MongodbOsEventPayload&)>;
/// Stores event documents, one outcome each, in order; blocks.
using InsertEvents = std::function<std::vector<InsertOutcome>(std::span<const MongodbOsEventPayload>)>;
/// Reads the data of the account whose base58 address is given; blocks.
using ReadAccount = std::function<Result<std::vector<std::uint8_t>>(const std::string&)>;
/// In a fleet: how an instance tells an event stored from one message by another instance
/// from a second delivery of it (see FleetRecords): the storing instance says where it
/// stored it from (queued, returns at once), the others look that up (blocking calls).
struct PlaceClaims {
  /// `at_once`: somebody waits for the record (a broadcast's publisher answers once its
  /// instance has sent it); others may gather with the next ones.
  std::function<void(FleetRecords::StoredAt, bool at_once)> say_stored;
  std::function<Result<std::optional<FleetRecords::Place>>(const std::string& message_id,
                                                            const fleet::StreamPlace& place)>
      stored_place;
  /// The place `message_id` was stored from as far as the last read of the records tells,
  /// without reading the store; none when that read did not have it.
  std::function<std::optional<FleetRecords::Place>(const std::string& message_id)> place_read;
  std::function<Result<std::optional<FleetRecords::Place>>(const std::string& message_id)> stored_place_of_event;
  /// With resume on: keeps what the chain read at a place gave unless another instance
  /// kept its outcome first, and gives the outcome that holds for the fleet.
  std::function<Result<FleetRecords::ChainRead>(const fleet::StreamPlace&, const FleetRecords::ChainRead&)>
      keep_chain_read;
};

/// Everything a consumer run works with, shared with the rest of the service. The store
/// and the chain are reached through two calls only, so that the consumer's decisions can
/// be followed without either.
struct ConsumerContext {
  std::shared_ptr<const AppConfig> config;
  Sender<OsEventItem> os_event_tx;
  Sender<NotificationItem> notification_tx;
  Sender<DepositItem> deposit_tx;
  InsertEvent insert_event;
  ReadAccount read_account;
  /// In a fleet: where this process reads the stream, and how it learns where an event it
  /// finds stored was stored from.
  std::shared_ptr<FleetReading> fleet;
  PlaceClaims claims;
  /// In a fleet with resume on: what numbers the items and gives them their ids, from the
  /// places of their messages.
  std::shared_ptr<resume::FleetResume> fleet_resume;
  /// In a fleet: stores several event documents in one write; blocks.
  InsertEvents insert_events;
  /// In a fleet: told of each broadcast read back from the stream (its id), so that this
  /// instance's own publishing is paced by its reading; returns at once.
  std::function<void(const std::string&)> broadcast_read_back;

  /// The calls made on the store and the chain client.
  static ConsumerContext with_clients(std::shared_ptr<const AppConfig> config, const AppState& state,
                                      std::shared_ptr<ZephyxRpcClient> chain, std::shared_ptr<MongoDbClient> store);
};

/// When a failed insert is tried again: 0.5 s, doubling up to 15 s.
struct StoreRetry {
  std::chrono::milliseconds first_wait{500};
  std::chrono::milliseconds longest_wait{15'000};
};

/// What ends waits inside a run: the shutdown signal, the service stopping, or the loss of
/// the broker connection (the delivery then comes again on the next connection).
class RunControl {
 public:
  RunControl(const ShutdownChannel::Subscription& shutdown, const std::atomic<bool>& stopping,
             const amqp::DeliveryStream* stream)
      : shutdown_(shutdown), stopping_(stopping), stream_(stream) {}

  bool should_end() const;
  /// Waits up to `duration`; false when the run should end instead.
  bool wait(std::chrono::milliseconds duration) const;

 private:
  const ShutdownChannel::Subscription& shutdown_;
  const std::atomic<bool>& stopping_;
  const amqp::DeliveryStream* stream_;
};

/// The keys the events of the indexers are stored under: a second delivery of one finds
/// the first stored.
std::string deposit_event_key(const DepositIndexerEventAttributes& attributes);
std::string program_event_key(const DataEnvelope& envelope, const std::optional<std::string>& address);

/// Handles one delivery's body, received at `received`: parse, classify, store, send.
/// Returns false when the delivery must stay unacknowledged (the run ended while an insert
/// waited to be retried). A delivery read at a `place` of the fleet's stream is stored
/// under keys made from its place where a lone instance makes fresh ones, and its event is
/// sent to this instance's clients when another instance stored it from that place; a
/// broadcast sealed with this instance's token (`own_headers`) is stored and sent as one.
bool handle_delivery(const ConsumerContext& context, const std::string& body,
                     const RunControl& control, const StoreRetry& retry = {},
                     std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now(),
                     const fleet::StreamPlace* place = nullptr,
                     const std::vector<std::pair<std::string, std::string>>& own_headers = {});

/// In a fleet: inserts the broadcasts among `deliveries` (read together from the stream in
/// `epoch`, about to be handled in order) in one write, when there are several; each
/// one's outcome is then taken by its handling instead of an insert of its own, so that a
/// burst of broadcasts costs one write, not one each. Nothing is sent here.
void insert_broadcasts_ahead(const ConsumerContext& context, const std::vector<const amqp::Delivery*>& deliveries,
                             const std::string& epoch);

/// Handles one delivery as it came from the stream: a body dropped on arrival for its
/// size is logged and counted as unparsable; a fault of ours or an allocation failure
/// on one message is logged and counted, and the delivery acknowledged like any failed
/// one, so that the next one flows. Returns false as `handle_delivery` does.
bool handle_received_delivery(const ConsumerContext& context, const amqp::Delivery& delivery,
                              const RunControl& control, const fleet::StreamPlace* place = nullptr);

}  // namespace tidewire
