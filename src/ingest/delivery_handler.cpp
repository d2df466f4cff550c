#include "ingest/delivery_handler.hpp"

#include <algorithm>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "chain_client/deposit_request_account.hpp"
#include "common/helpers/quoted_excerpt.hpp"
#include "common/json/json_document.hpp"
#include "common/json/json_writer.hpp"
#include "common/log_targets.hpp"
#include "common/logging.hpp"
#include "common/shared_structs/checkpoint_event.hpp"
#include "common/shared_structs/data_envelope.hpp"
#include "fleet/broadcast_publisher.hpp"
#include "fleet/broadcast_seal.hpp"
#include "metrics/service_metrics.hpp"
#include "models/camel_case_keys.hpp"
#include "models/otel_event_view.hpp"

namespace tidewire {
namespace {

constexpr std::chrono::milliseconds poll_slice{100};
/// How long an instance that finds an event stored waits for the record of where it was
/// stored from (written by the storing instance just after), and how often it looks.
constexpr std::chrono::milliseconds stored_place_wait{1000};
constexpr std::chrono::milliseconds stored_place_poll{10};
/// How many offsets past the one looked up the places of stored events are read along with it.
constexpr std::int64_t stored_places_read_ahead = 1024;
// The read is not cut short before the place looked for: every offset may have a record
// or two (a message's events), and the one looked for comes besides.
static_assert(2 * (stored_places_read_ahead + 1) + 1 <= FleetRecords::max_stored_places_read);

auto logger() {
  static const auto instance = logging::logger_for(log_targets::amqp_consumer);
  return instance;
}

/// When the delivery being handled was received: the items made of it carry it.
using Received = std::chrono::steady_clock::time_point;

std::string new_event_key() {
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

/// The all-events item of a stored document: a copy with camel-case payload keys.
std::shared_ptr<OsEventItem> all_events_item(const MongodbOsEventPayload& document, Received received) {
  return OsEventItem::make_unsent(all_events_item_of(document), received);
}

/// Attributes shown whole in a log line up to this size; larger ones as an excerpt.
constexpr std::size_t max_logged_attributes_bytes = 4096;

/// The attributes' JSON for a log line: whole up to 4 KiB, else its first 4 KiB (cut at a
/// character), "…" and the size, so that one message cannot write megabytes into the log.
std::string attributes_for_log(std::string json) {
  if (json.size() <= max_logged_attributes_bytes) return json;
  const std::size_t size = json.size();
  json = cut_for_log(json, max_logged_attributes_bytes);
  return fmt::format("{} ({} bytes in all)", json, size);
}

enum class Stored { yes, duplicate, no, abandoned };

using metrics::DeliveryClass;
using metrics::DeliveryOutcome;

void count(DeliveryClass event_class, DeliveryOutcome outcome) {
  metrics::ServiceMetrics::instance().delivery(event_class, outcome);
}

DeliveryOutcome outcome_of(Stored stored) {
  switch (stored) {
    case Stored::yes:
      return DeliveryOutcome::stored;
    case Stored::duplicate:
      return DeliveryOutcome::duplicate;
    case Stored::no:
      return DeliveryOutcome::permanent_failure;
    case Stored::abandoned:
      return DeliveryOutcome::retried;
  }
  return DeliveryOutcome::permanent_failure;
}

/// Refused logins are reported at most this often: credentials being rotated may take a
/// while, and the event waits for them meanwhile.
constexpr std::chrono::minutes login_failure_report_interval{1};

/// Makes one write with `attempt`; failures of reaching the store are retried with a
/// growing wait (each logged with `failure_text`), so that nothing is lost while the store
/// is away; a refused login likewise, logged at most once a minute. A duplicate found by a
/// retry is the document written by an earlier try.
template <typename Attempt>
Stored persist(const Attempt& attempt, std::string_view failure_text, const RunControl& control,
               const StoreRetry& retry, bool retry_duplicate_is_ours = true) {
  std::chrono::milliseconds wait = retry.first_wait;
  metrics::ServiceMetrics& counts = metrics::ServiceMetrics::instance();
  std::optional<std::chrono::steady_clock::time_point> outage_since;
  auto stored = [&](Stored result) {
    if (outage_since) counts.store_outage(std::chrono::steady_clock::now() - *outage_since);
    return result;
  };
  for (int tries = 0;; ++tries) {
    InsertOutcome outcome = attempt();
    switch (outcome.status) {
      case InsertStatus::stored:
        return stored(Stored::yes);
      case InsertStatus::duplicate:
        return stored(tries == 0 || !retry_duplicate_is_ours ? Stored::duplicate : Stored::yes);
      case InsertStatus::permanent_failure:
        logger()->error("{}{}", failure_text, outcome.message);
        return stored(Stored::no);
      case InsertStatus::transient_failure:
      case InsertStatus::login_failure:
        if (outcome.status == InsertStatus::transient_failure) {
          logger()->error("{}{}", failure_text, outcome.message);
        } else {
          thread_local std::optional<std::chrono::steady_clock::time_point> last_login_report;
          const auto now = std::chrono::steady_clock::now();
          if (!last_login_report || now - *last_login_report >= login_failure_report_interval) {
            last_login_report = now;
            logger()->error("{}{} (the store refuses the service's login: the event waits for it, and this is "
                            "logged at most once a minute)",
                            failure_text, outcome.message);
          }
        }
        if (!outage_since) outage_since = std::chrono::steady_clock::now();
        counts.store_retry();
        if (!control.wait(wait)) return stored(Stored::abandoned);
        wait = std::min(wait * 2, retry.longest_wait);
        break;
    }
  }
}

/// In a fleet the stored document records the place it was stored from.
void stamp_place(MongodbOsEventPayload& document, const fleet::StreamPlace* place) {
  if (place == nullptr) return;
  document.stream_epoch = place->epoch;
  document.stream_offset = place->offset;
}

/// Inserts the event document, as `persist` writes.
Stored store(const ConsumerContext& context, const MongodbOsEventPayload& document,
             std::string_view failure_text, const RunControl& control, const StoreRetry& retry) {
  return persist([&] { return context.insert_event(document); }, failure_text, control, retry);
}

/// In a fleet with resume on, `item` (of the stream of `kind` and `key`) is numbered from
/// the `place` of its message and given its id, the same on every instance.
template <typename Item>
void label_item(const ConsumerContext& context, Item& item, StreamKind kind, std::string_view key,
                const fleet::StreamPlace* place) {
  if (!context.fleet_resume || place == nullptr) return;
  item.seq = context.fleet_resume->seq_of(place->epoch, place->offset);
  item.id = context.fleet_resume->id_of(kind, key, item.seq);
}

/// Sends `item` on `channel`, labelled with its place when resume is on, and kept with the
/// items sent lately.
template <typename Item>
void send_item(const ConsumerContext& context, const Sender<Item>& channel, std::shared_ptr<Item> item,
               StreamKind kind, std::string_view key, const fleet::StreamPlace* place) {
  label_item(context, *item, kind, key, place);
  if (place != nullptr && context.fleet_resume && context.fleet_resume->recent() != nullptr) {
    context.fleet_resume->recent()->keep(kind, key, item->seq, item->json);
  }
  channel.send(std::move(item));
}

/// Stores `document`, read at `place` of the fleet's stream (none: outside a fleet, where
/// this is `store`). Every instance inserts it; the one whose insert stores it records the
/// place it was stored from, off the consumer's path. An instance that finds it stored
/// learns from that record (or, when it does not come, from the stored event itself)
/// whether it was stored from this message, by another instance: then it is sent as stored
/// here; a second delivery of the event, from another place, is a duplicate for all.
Stored store_at_place(const ConsumerContext& context, const MongodbOsEventPayload& document,
                      const fleet::StreamPlace* place, std::string_view failure_text, const RunControl& control,
                      const StoreRetry& retry, bool record_at_once = false) {
  if (place == nullptr || !context.claims.say_stored) return store(context, document, failure_text, control, retry);
  // A process behind the one that stores has read where its next events were stored from
  // with the last it looked up: one stored from this very place needs no insert to tell.
  if (context.claims.place_read) {
    if (std::optional<FleetRecords::Place> known = context.claims.place_read(document.event_message_id);
        known && known->epoch == place->epoch && known->offset == place->offset) {
      return Stored::yes;
    }
  }
  // A duplicate found by a retry may be this try's own document or another's: the stored
  // place tells, as for any duplicate.
  const Stored stored =
      persist([&] { return context.insert_event(document); }, failure_text, control, retry, false);
  if (stored == Stored::yes) {
    // An insert made ahead said it already.
    if (!context.fleet || !context.fleet->took_stored_ahead) {
      context.claims.say_stored(FleetRecords::StoredAt{document.event_message_id, {place->epoch, place->offset}},
                                record_at_once);
    }
    return stored;
  }
  if (stored != Stored::duplicate) return stored;
  // Where it was stored from: the storing instance's record, written just after its
  // insert, else the stored event itself. Nothing is decided while the store cannot say:
  // the lookup is tried again as an insert is.
  bool abandoned = false;
  bool recorded = false;
  auto look_up = [&]() -> Result<std::optional<FleetRecords::Place>> {
    for (const auto until = std::chrono::steady_clock::now() + stored_place_wait;;) {
      Result<std::optional<FleetRecords::Place>> said = context.claims.stored_place(document.event_message_id, *place);
      recorded = said && *said;
      if (recorded) return said;
      if (std::chrono::steady_clock::now() >= until) break;
      if (!control.wait(stored_place_poll)) {
        abandoned = true;  // what `said` holds is not looked at
        return said;
      }
    }
    return context.claims.stored_place_of_event(document.event_message_id);
  };
  std::optional<FleetRecords::Place> from;
  for (std::chrono::milliseconds wait = retry.first_wait;; wait = std::min(wait * 2, retry.longest_wait)) {
    Result<std::optional<FleetRecords::Place>> found = look_up();
    if (abandoned) return Stored::abandoned;
    if (found) {
      from = *found;
      break;
    }
    logger()->error("Failed to learn where the event at offset {} of the event stream was stored from: {}",
                    place->offset, found.error().message);
    if (!control.wait(wait)) return Stored::abandoned;
  }
  if (!from || from->epoch != place->epoch || from->offset != place->offset) return Stored::duplicate;
  // Stored from this place by an instance whose record did not come (it stopped before
  // writing it): written now, so that the others need not wait for it.
  if (!recorded) context.claims.say_stored(FleetRecords::StoredAt{document.event_message_id, *from}, record_at_once);
  return Stored::yes;
}

/// Stores the event's view under `event_key` and, when it is new, sends it to all-events
/// clients. Returns false when the run ended before the event could be stored.
bool broadcast_otel_view(const ConsumerContext& context, const GenericOtelEventPayload& event,
                         const std::string& event_key, DeliveryClass event_class, const RunControl& control,
                         const StoreRetry& retry, Received received, const fleet::StreamPlace* place) {
  MongodbOsEventPayload document =
      MongodbOsEventPayload::create(OtelEventView::from_payload(event).to_json_value(), event_key);
  stamp_place(document, place);
  const Stored stored =
      store_at_place(context, document, place, "Failed to persist event to MongoDB: ", control, retry);
  count(event_class, outcome_of(stored));
  switch (stored) {
    case Stored::yes:
      send_item(context, context.os_event_tx, all_events_item(document, received), StreamKind::all_events, "",
                place);
      return true;
    case Stored::duplicate:
      logger()->warn("Duplicate event detected ({}), skipping broadcast", event_key);
      return true;
    case Stored::no:
      return true;
    case Stored::abandoned:
      return false;
  }
  return true;
}

bool handle_intent_engine(const ConsumerContext& context, GenericOtelEventPayload event,
                          const RunControl& control, const StoreRetry& retry, Received received,
                          const fleet::StreamPlace* place) {
  Result<MinimalIntentEngineEventAttributes> attributes =
      parse_event_attributes<MinimalIntentEngineEventAttributes>(event);
  if (!attributes) {
    logger()->error("Failed to parse attributes field of intent engine event payload: {}",
                    attributes.error().message);
    count(DeliveryClass::intent_engine, DeliveryOutcome::parse_failure);
    return true;
  }
  NotificationMessage notification =
      NotificationMessage::from_intent_engine_event_payload(std::move(event), std::move(*attributes));
  // In a fleet the key comes from the place: every instance makes the same, and one
  // stored by another instance is found here as a duplicate of its own place.
  MongodbOsEventPayload document = MongodbOsEventPayload::create(
      notification.to_json_value(), place != nullptr ? fleet::place_key(*place) : new_event_key());
  stamp_place(document, place);
  Stored stored = store(context, document, "Failed to persist intent engine event to MongoDB: ", control, retry);
  count(DeliveryClass::intent_engine, outcome_of(stored));
  if (stored == Stored::duplicate && place != nullptr) stored = Stored::yes;
  switch (stored) {
    case Stored::yes: {
      const std::string key = notification.request_account_address;
      send_item(context, context.notification_tx, NotificationItem::make_unsent(std::move(notification), received),
                StreamKind::request, key, place);
      send_item(context, context.os_event_tx, all_events_item(document, received), StreamKind::all_events, "",
                place);
      return true;
    }
    case Stored::duplicate:
      logger()->warn("Duplicate intent engine event detected ({}), skipping broadcast", document.event_message_id);
      return true;
    case Stored::no:
      return true;
    case Stored::abandoned:
      return false;
  }
  return true;
}

bool handle_deposit_indexer(const ConsumerContext& context, const GenericOtelEventPayload& event,
                            const RunControl& control, const StoreRetry& retry, Received received,
                            const fleet::StreamPlace* place) {
  Result<DepositIndexerEventAttributes> attributes =
      parse_event_attributes<DepositIndexerEventAttributes>(event);
  if (!attributes) {
    logger()->error("Failed to parse attributes field of deposit indexer event payload: {}",
                    attributes.error().message);
    count(DeliveryClass::deposit_indexer, DeliveryOutcome::parse_failure);
    return true;
  }
  // Sent before the store step and whatever it finds: redeliveries reach subscribers again.
  auto deposit =
      DepositItem::make_unsent(DepositMessage::from_deposit_indexer_event_payload(event, *attributes), received);
  const std::string deposit_key = deposit->value.zephyx_account_address;
  send_item(context, context.deposit_tx, std::move(deposit), StreamKind::deposit, deposit_key, place);
  const std::string event_key = deposit_event_key(*attributes);
  return broadcast_otel_view(context, event, event_key, DeliveryClass::deposit_indexer, control, retry, received,
                             place);
}

/// The deposit of a program event, from the deposit request account at `address` read
/// from the chain; none when the read or its decoding failed (logged).
std::shared_ptr<DepositItem> read_deposit(const ConsumerContext& context, const GenericOtelEventPayload& event,
                                          const std::string& address, Received received) {
  Result<std::vector<std::uint8_t>> data = context.read_account(address);
  if (!data) {
    logger()->error("Failed to get deposit request pda account data from rpc: {}", data.error().message);
    return nullptr;
  }
  Result<chain::DepositRequestAccount> account = chain::decode_deposit_request_account(*data);
  if (!account) {
    logger()->error("Failed to deserialize this deposit request account data: {} due to: {}", address,
                    account.error().message);
    return nullptr;
  }
  return DepositItem::make_unsent(DepositMessage::from_zephyx_program_indexer_event_payload(event, *account), received);
}

/// In a fleet with resume on: the deposit the fleet sends for the chain read at `place`,
/// the outcome kept first by any instance (its bytes, or none for a failed read), so that
/// every instance and every replay sends the same. When the store cannot say, this
/// instance's own outcome is sent.
std::shared_ptr<DepositItem> fleet_deposit(const ConsumerContext& context, const fleet::StreamPlace& place,
                                           std::shared_ptr<DepositItem> own, Received received) {
  FleetRecords::ChainRead read;
  if (own) read = FleetRecords::ChainRead{own->value.zephyx_account_address, own->json};
  Result<FleetRecords::ChainRead> kept = context.claims.keep_chain_read(place, read);
  if (!kept) {
    logger()->warn("Failed to keep the chain read at offset {} of the event stream: {}", place.offset,
                   kept.error().message);
    return own;
  }
  if (kept->json.empty()) return nullptr;
  if (own && own->json == kept->json) return own;
  DepositMessage value;
  value.zephyx_account_address = kept->key;
  return std::make_shared<DepositItem>(DepositItem{std::move(kept->json), received, std::move(value), {}, 0});
}

bool handle_program_indexer(const ConsumerContext& context, const GenericOtelEventPayload& event,
                            const RunControl& control, const StoreRetry& retry, Received received,
                            const fleet::StreamPlace* place) {
  Result<DataEnvelope> envelope = parse_event_attributes<DataEnvelope>(event);
  if (!envelope) {
    // "Attribtues" is kept on purpose: log searches and alerts match the line as written.
    logger()->error(
        "Failed to parse attributes field of zephyx program indexer event payload: Attribtues: [{}], due to: {}",
        attributes_for_log(json::to_json_text(*event.attributes)), envelope.error().message);
    count(DeliveryClass::program_indexer, DeliveryOutcome::parse_failure);
    return true;
  }
  const auto* bridge = std::get_if<DataBridgeInstructions>(&envelope->instructions);
  if (bridge == nullptr) {
    count(DeliveryClass::program_indexer, DeliveryOutcome::skipped);
    return true;  // minter instructions concern no request account
  }
  const std::optional<std::string> address =
      bridge->get_request_pda_str(envelope->accounts, context.config->claim_marker_address);
  const std::string event_key = program_event_key(*envelope, address);
  if (!broadcast_otel_view(context, event, event_key, DeliveryClass::program_indexer, control, retry, received,
                           place)) {
    return false;
  }

  if (bridge->member != DataBridgeInstruction::Deposit || !address) return true;
  std::shared_ptr<DepositItem> deposit = read_deposit(context, event, *address, received);
  if (place != nullptr && context.claims.keep_chain_read) deposit = fleet_deposit(context, *place, std::move(deposit), received);
  if (!deposit) return true;
  const std::string deposit_key = deposit->value.zephyx_account_address;
  send_item(context, context.deposit_tx, std::move(deposit), StreamKind::deposit, deposit_key, place);
  return true;
}

/// The stored document of a broadcast read back from the fleet's stream at `place`: under
/// its own id, with the time it was made.
Result<MongodbOsEventPayload> fleet_broadcast_document(const std::string& body, const fleet::SealedBroadcast& broadcast,
                                                       const fleet::StreamPlace& place) {
  Result<json::JsonDocument> parsed = json::parse_json_document(body);
  if (!parsed) return std::move(parsed).error();
  MongodbOsEventPayload document = MongodbOsEventPayload::create(std::move(parsed->value), "broadcast:" + broadcast.id);
  document.event_created_at_ms = broadcast.created_at_ms;
  stamp_place(document, &place);
  return document;
}

/// A broadcast read back from the fleet's stream: stored, and sent to this instance's
/// all-events clients as the broadcast endpoint sends one (its keys renamed twice), whether
/// this instance or another one stored it from this message. The same broadcast published
/// again is a duplicate, and is not sent again.
bool handle_fleet_broadcast(const ConsumerContext& context, const std::string& body,
                            const fleet::SealedBroadcast& broadcast, const fleet::StreamPlace& place,
                            const RunControl& control, const StoreRetry& retry, Received received) {
  Result<MongodbOsEventPayload> made = fleet_broadcast_document(body, broadcast, place);
  if (!made) {
    logger()->warn("Failed to parse a broadcast of the event stream: {}", made.error().message);
    return true;
  }
  const MongodbOsEventPayload& document = *made;
  OsEventPayload item = all_events_item_of(document);
  rename_keys_to_camel_case(item.payload);
  const Stored stored =
      store_at_place(context, document, &place, "Failed to persist event to MongoDB: ", control, retry, true);
  if (stored == Stored::abandoned) return false;
  if (stored == Stored::duplicate) {
    logger()->warn("Duplicate broadcast detected ({}), skipping broadcast", broadcast.id);
  } else {
    // Sent whatever the store said, as the broadcast endpoint of a lone instance does.
    send_item(context, context.os_event_tx, OsEventItem::make_unsent(std::move(item), received),
              StreamKind::all_events, "", &place);
  }
  // Its publisher, when this instance, answers now.
  if (context.broadcast_read_back) context.broadcast_read_back(broadcast.id);
  return true;
}

}  // namespace

std::string deposit_event_key(const DepositIndexerEventAttributes& attributes) {
  return attributes.external_chain_tx_hash + std::to_string(attributes.external_chain_id) +
         attributes.zephyx_user_pubkey + attributes.external_mint_address;
}

std::string program_event_key(const DataEnvelope& envelope, const std::optional<std::string>& address) {
  return envelope.zephyx_tx_id + address.value_or("");
}

ConsumerContext ConsumerContext::with_clients(std::shared_ptr<const AppConfig> config, const AppState& state,
                                              std::shared_ptr<ZephyxRpcClient> chain,
                                              std::shared_ptr<MongoDbClient> store) {
  ConsumerContext context{
      std::move(config),
      state.os_event_tx,
      state.notification_tx,
      state.deposit_tx,
      [store, status = state.status](const MongodbOsEventPayload& document) {
        InsertOutcome outcome = store->insert_event_outcome(document);
        // A refused login makes the service unready until an insert gets through again.
        status->store_login_refused.store(outcome.status == InsertStatus::login_failure);
        return outcome;
      },
      [chain](const std::string& address) {
        const auto started = std::chrono::steady_clock::now();
        Result<std::vector<std::uint8_t>> data = fetch_account_data(*chain, address);
        metrics::ServiceMetrics::instance().chain_lookup(
            data ? metrics::ChainOutcome::found : metrics::ChainOutcome::failed,
            std::chrono::steady_clock::now() - started);
        return data;
      },
      {},
      {},
      {},
      {},
      {},
  };
  if (context.config->event_stream) {
    auto reading = std::make_shared<FleetReading>();
    context.insert_events = [store, status = state.status](std::span<const MongodbOsEventPayload> documents) {
      std::vector<InsertOutcome> outcomes = store->insert_events_outcomes(documents);
      status->store_login_refused.store(std::any_of(outcomes.begin(), outcomes.end(), [](const InsertOutcome& o) {
        return o.status == InsertStatus::login_failure;
      }));
      return outcomes;
    };
    // An event inserted ahead with others has its outcome taken here once, by the document
    // of its place: a later try inserts again.
    context.insert_event = [reading, insert = std::move(context.insert_event)](const MongodbOsEventPayload& document) {
      reading->took_stored_ahead = false;
      auto ahead = reading->inserted_ahead.find(document.event_message_id);
      if (ahead != reading->inserted_ahead.end() && ahead->second.epoch == document.stream_epoch &&
          ahead->second.offset == document.stream_offset) {
        InsertOutcome outcome = std::move(ahead->second.outcome);
        reading->inserted_ahead.erase(ahead);
        reading->took_stored_ahead = outcome.status == InsertStatus::stored;
        return outcome;
      }
      return insert(document);
    };
    reading->records = std::make_shared<FleetRecords>(store);
    reading->process = new_event_key();
    // Not ready until the stream is read up to where it ends now.
    reading->status = state.status;
    state.status->catching_up.store(true);
    auto writer = std::make_shared<StoredPlacesWriter>(reading->records);
    context.claims.say_stored = [writer](FleetRecords::StoredAt stored, bool at_once) {
      writer->say_stored(std::move(stored), at_once);
    };
    context.claims.stored_place = [reading](
                                      const std::string& message_id,
                                      const fleet::StreamPlace& place) -> Result<std::optional<FleetRecords::Place>> {
      auto known = reading->places_read.find(message_id);
      if (known == reading->places_read.end()) {
        // The places ahead come with the first look; a record still awaited (its writer is
        // a moment behind) is looked for alone after that.
        const bool again = reading->places_read_for == message_id;
        const std::int64_t last = again ? place.offset - 1 : place.offset + stored_places_read_ahead;
        Result<std::map<std::string, FleetRecords::Place>> read =
            reading->records->stored_places_blocking(message_id, place.epoch, place.offset, last);
        if (!read) return std::move(read).error();
        if (again) {
          reading->places_read.merge(*read);
        } else {
          reading->places_read = std::move(*read);
          reading->places_read_for = message_id;
        }
        known = reading->places_read.find(message_id);
        if (known == reading->places_read.end()) return std::optional<FleetRecords::Place>{};
      }
      return std::optional<FleetRecords::Place>{known->second};
    };
    context.claims.place_read = [reading](const std::string& message_id) -> std::optional<FleetRecords::Place> {
      auto known = reading->places_read.find(message_id);
      if (known == reading->places_read.end()) return std::nullopt;
      return known->second;
    };
    context.claims.stored_place_of_event = [records = reading->records](const std::string& message_id) {
      return records->stored_place_of_event_blocking(message_id);
    };
    if (state.fleet_resume && context.config->resume_retention_seconds) {
      // Kept as long as the stream keeps its messages at least (see stream_arguments).
      reading->chain_reads_kept_for = std::chrono::seconds(std::max<std::size_t>(
          *context.config->resume_retention_seconds, std::size_t{24} * 3600));
      context.claims.keep_chain_read = [records = reading->records](const fleet::StreamPlace& place,
                                                                    const FleetRecords::ChainRead& read) {
        return records->keep_chain_read_blocking(place.epoch, place.offset, read);
      };
    }
    context.fleet = std::move(reading);
  }
  context.fleet_resume = state.fleet_resume;
  if (state.broadcast_publisher) {
    context.broadcast_read_back = [publisher = state.broadcast_publisher](const std::string& id) {
      publisher->read_back(id);
    };
  }
  return context;
}

bool RunControl::should_end() const {
  return stopping_.load() || shutdown_.signalled() || (stream_ != nullptr && stream_->ended());
}

bool RunControl::wait(std::chrono::milliseconds duration) const {
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) {
    if (should_end()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (shutdown_.wait_for(std::min(left, poll_slice))) return false;
  }
  return !should_end();
}

namespace {

DeliveryClass class_of(EventPayloadPublishingSource source) {
  switch (source) {
    case EventPayloadPublishingSource::IntentEngine:
      return DeliveryClass::intent_engine;
    case EventPayloadPublishingSource::DepositIndexer:
      return DeliveryClass::deposit_indexer;
    case EventPayloadPublishingSource::ZephyxProgramIndexer:
      return DeliveryClass::program_indexer;
  }
  return DeliveryClass::unparsed;
}

}  // namespace

bool handle_delivery(const ConsumerContext& context, const std::string& body,
                     const RunControl& control, const StoreRetry& retry, Received received,
                     const fleet::StreamPlace* place,
                     const std::vector<std::pair<std::string, std::string>>& own_headers) {
  if (place != nullptr && !own_headers.empty()) {
    if (std::optional<fleet::SealedBroadcast> broadcast =
            fleet::sealed_broadcast(own_headers, body, context.config->broadcast_token)) {
      return handle_fleet_broadcast(context, body, *broadcast, *place, control, retry, received);
    }
  }
  Result<GenericOtelEventPayload> event = parse_checkpoint_event(body);
  if (!event) {
    logger()->warn("Failed to parse generic otel event payload: {}", event.error().message);
    count(DeliveryClass::unparsed, DeliveryOutcome::parse_failure);
    return true;
  }
  logger()->info("Received generic otel event payload for: {}", event->name);
  if (!event->attributes) {
    count(class_of(event->event_payload_publishing_source), DeliveryOutcome::skipped);
    return true;
  }
  switch (event->event_payload_publishing_source) {
    case EventPayloadPublishingSource::IntentEngine:
      return handle_intent_engine(context, std::move(*event), control, retry, received, place);
    case EventPayloadPublishingSource::DepositIndexer:
      return handle_deposit_indexer(context, *event, control, retry, received, place);
    case EventPayloadPublishingSource::ZephyxProgramIndexer:
      return handle_program_indexer(context, *event, control, retry, received, place);
  }
  return true;
}

void insert_broadcasts_ahead(const ConsumerContext& context, const std::vector<const amqp::Delivery*>& deliveries,
                             const std::string& epoch) {
  if (!context.fleet || !context.insert_events || !context.claims.say_stored) return;
  context.fleet->inserted_ahead.clear();
  // The broadcasts at the head, up to the first other message: none is stored long before
  // it is sent. A copy of one among them is left to be inserted where it is handled.
  std::vector<MongodbOsEventPayload> documents;
  for (const amqp::Delivery* delivery : deliveries) {
    if (!delivery->stream_offset || delivery->own_headers.empty() || delivery->body.size() < delivery->body_size) {
      break;
    }
    std::optional<fleet::SealedBroadcast> broadcast =
        fleet::sealed_broadcast(delivery->own_headers, delivery->body, context.config->broadcast_token);
    if (!broadcast) break;
    Result<MongodbOsEventPayload> document =
        fleet_broadcast_document(delivery->body, *broadcast, fleet::StreamPlace{epoch, *delivery->stream_offset});
    if (!document) break;
    const bool copy = std::any_of(documents.begin(), documents.end(), [&](const MongodbOsEventPayload& earlier) {
      return earlier.event_message_id == document->event_message_id;
    });
    if (!copy) documents.push_back(std::move(*document));
  }
  // One alone is inserted where it is handled, as any event is.
  if (documents.size() < 2) return;
  std::vector<InsertOutcome> outcomes = context.insert_events(documents);
  logger()->debug("Inserted {} broadcasts read together from the event stream in one write", documents.size());
  for (std::size_t i = 0; i < documents.size() && i < outcomes.size(); ++i) {
    // Said at once: a stop before its handling leaves the record for the others all the same.
    if (outcomes[i].status == InsertStatus::stored) {
      context.claims.say_stored(FleetRecords::StoredAt{documents[i].event_message_id,
                                                       {documents[i].stream_epoch, documents[i].stream_offset}},
                                true);
    }
    context.fleet->inserted_ahead.try_emplace(
        documents[i].event_message_id,
        FleetReading::InsertedAhead{documents[i].stream_epoch, documents[i].stream_offset, std::move(outcomes[i])});
  }
}

bool handle_received_delivery(const ConsumerContext& context, const amqp::Delivery& delivery,
                              const RunControl& control, const fleet::StreamPlace* place) {
  const Received received = std::chrono::steady_clock::now();
  try {
    if (delivery.body.size() < delivery.body_size) {
      // Dropped on arrival by the stream.
      logger()->warn("Failed to parse generic otel event payload: the message is {} bytes, more than the {} bytes "
                     "an event may have",
                     delivery.body_size, max_event_body_bytes);
      count(DeliveryClass::unparsed, DeliveryOutcome::parse_failure);
      return true;
    }
    return handle_delivery(context, delivery.body, control, {}, received, place, delivery.own_headers);
  } catch (const std::exception& e) {
    // Out of memory or a fault of ours on one message: it is logged and acknowledged
    // like any failed delivery, and the next one flows.
    logger()->error("Failed to handle amqp message of {} bytes: {}", delivery.body.size(), e.what());
    count(DeliveryClass::unparsed, DeliveryOutcome::permanent_failure);
    return true;
  }
}

}  // namespace tidewire
