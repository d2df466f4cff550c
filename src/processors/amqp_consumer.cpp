#include "processors/amqp_consumer.hpp"

#include <random>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "chain_client/deposit_request_account.hpp"
#include "common/json/json_writer.hpp"
#include "common/logging.hpp"
#include "common/shared_structs/checkpoint_event.hpp"
#include "common/shared_structs/data_envelope.hpp"
#include "metrics/service_metrics.hpp"
#include "models/otel_event_view.hpp"

namespace tidewire {
namespace {

constexpr std::uint16_t prefetch_count = 50;
constexpr std::chrono::milliseconds poll_slice{100};
/// Longest wait for a delivery: the shutdown signal and a stop end it sooner.
constexpr std::chrono::seconds idle_wait{5};
/// A body larger than a stored document may be can never be stored: it is not parsed,
/// nor even kept when it arrives.
constexpr std::size_t max_body_bytes = 16 * 1024 * 1024;
/// Bodies waiting for the consumer, at most (the broker keeps the rest).
constexpr std::size_t max_queued_body_bytes = 64 * 1024 * 1024;

auto logger() {
  static const auto instance = logging::logger_for("tidewire::processors::amqp_consumer");
  return instance;
}

std::string new_event_key() {
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

/// The all-events item of a stored document: a copy with camel-case payload keys.
std::shared_ptr<const OsEventItem> all_events_item(const MongodbOsEventPayload& document) {
  return OsEventItem::make(all_events_item_of(document));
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

/// Inserts the document; failures of reaching the store are retried with a growing wait
/// (each logged with `failure_text`), so that no event is lost while the store is away.
/// A duplicate found by a retry is the document stored by an earlier try.
Stored store(const ConsumerContext& context, const MongodbOsEventPayload& document,
             std::string_view failure_text, const RunControl& control, const StoreRetry& retry) {
  std::chrono::milliseconds wait = retry.first_wait;
  metrics::ServiceMetrics& counts = metrics::ServiceMetrics::instance();
  std::optional<std::chrono::steady_clock::time_point> outage_since;
  auto stored = [&](Stored result) {
    if (outage_since) counts.store_outage(std::chrono::steady_clock::now() - *outage_since);
    return result;
  };
  for (int attempt = 0;; ++attempt) {
    InsertOutcome outcome = context.insert_event(document);
    switch (outcome.status) {
      case InsertStatus::stored:
        return stored(Stored::yes);
      case InsertStatus::duplicate:
        return stored(attempt == 0 ? Stored::duplicate : Stored::yes);
      case InsertStatus::permanent_failure:
        logger()->error("{}{}", failure_text, outcome.message);
        return stored(Stored::no);
      case InsertStatus::transient_failure:
        logger()->error("{}{}", failure_text, outcome.message);
        if (!outage_since) outage_since = std::chrono::steady_clock::now();
        counts.store_retry();
        if (!control.wait(wait)) return stored(Stored::abandoned);
        wait = std::min(wait * 2, retry.longest_wait);
        break;
    }
  }
}

/// Stores the event's view under `event_key` and, when it is new, sends it to all-events
/// clients. Returns false when the run ended before the event could be stored.
bool broadcast_otel_view(const ConsumerContext& context, const GenericOtelEventPayload& event,
                         const std::string& event_key, DeliveryClass event_class, const RunControl& control,
                         const StoreRetry& retry) {
  MongodbOsEventPayload document =
      MongodbOsEventPayload::create(OtelEventView::from_payload(event).to_json_value(), event_key);
  const Stored stored = store(context, document, "Failed to persist event to MongoDB: ", control, retry);
  count(event_class, outcome_of(stored));
  switch (stored) {
    case Stored::yes:
      context.os_event_tx.send(all_events_item(document));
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
                          const RunControl& control, const StoreRetry& retry) {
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
  MongodbOsEventPayload document =
      MongodbOsEventPayload::create(notification.to_json_value(), new_event_key());
  const Stored stored = store(context, document, "Failed to persist intent engine event to MongoDB: ", control, retry);
  count(DeliveryClass::intent_engine, outcome_of(stored));
  switch (stored) {
    case Stored::yes:
      context.notification_tx.send(NotificationItem::make(std::move(notification)));
      context.os_event_tx.send(all_events_item(document));
      return true;
    case Stored::duplicate:
      logger()->warn("Duplicate intent engine event detected ({}), skipping broadcast",
                     document.event_message_id);
      return true;
    case Stored::no:
      return true;
    case Stored::abandoned:
      return false;
  }
  return true;
}

bool handle_deposit_indexer(const ConsumerContext& context, const GenericOtelEventPayload& event,
                            const RunControl& control, const StoreRetry& retry) {
  Result<DepositIndexerEventAttributes> attributes =
      parse_event_attributes<DepositIndexerEventAttributes>(event);
  if (!attributes) {
    logger()->error("Failed to parse attributes field of deposit indexer event payload: {}",
                    attributes.error().message);
    count(DeliveryClass::deposit_indexer, DeliveryOutcome::parse_failure);
    return true;
  }
  // Sent before the store step and whatever it finds: redeliveries reach subscribers again.
  context.deposit_tx.send(
      DepositItem::make(DepositMessage::from_deposit_indexer_event_payload(event, *attributes)));
  const std::string event_key = attributes->external_chain_tx_hash +
                                std::to_string(attributes->external_chain_id) +
                                attributes->zephyx_user_pubkey + attributes->external_mint_address;
  return broadcast_otel_view(context, event, event_key, DeliveryClass::deposit_indexer, control, retry);
}

bool handle_program_indexer(const ConsumerContext& context, const GenericOtelEventPayload& event,
                            const RunControl& control, const StoreRetry& retry) {
  Result<DataEnvelope> envelope = parse_event_attributes<DataEnvelope>(event);
  if (!envelope) {
    logger()->error(
        "Failed to parse attributes field of zephyx program indexer event payload: Attribtues: [{}], due to: {}",
        json::to_json_text(*event.attributes), envelope.error().message);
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
  const std::string event_key = envelope->zephyx_tx_id + address.value_or("");
  if (!broadcast_otel_view(context, event, event_key, DeliveryClass::program_indexer, control, retry)) return false;

  if (bridge->member != DataBridgeInstruction::Deposit || !address) return true;
  Result<std::vector<std::uint8_t>> data = context.read_account(*address);
  if (!data) {
    logger()->error("Failed to get deposit request pda account data from rpc: {}", data.error().message);
    return true;
  }
  Result<chain::DepositRequestAccount> account = chain::decode_deposit_request_account(*data);
  if (!account) {
    logger()->error("Failed to deserialize this deposit request account data: {} due to: {}", *address,
                    account.error().message);
    return true;
  }
  context.deposit_tx.send(DepositItem::make(
      DepositMessage::from_zephyx_program_indexer_event_payload(event, *account)));
  return true;
}

}  // namespace

ConsumerContext ConsumerContext::with_clients(std::shared_ptr<const AppConfig> config, const AppState& state,
                                              std::shared_ptr<ZephyxRpcClient> chain,
                                              std::shared_ptr<MongoDbClient> store) {
  return ConsumerContext{
      std::move(config),
      state.os_event_tx,
      state.notification_tx,
      state.deposit_tx,
      [store](const MongodbOsEventPayload& document) { return store->insert_event_outcome(document); },
      [chain](const std::string& address) {
        const auto started = std::chrono::steady_clock::now();
        Result<std::vector<std::uint8_t>> data = fetch_account_data(*chain, address);
        metrics::ServiceMetrics::instance().chain_lookup(
            data ? metrics::ChainOutcome::found : metrics::ChainOutcome::failed,
            std::chrono::steady_clock::now() - started);
        return data;
      },
  };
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
                     const RunControl& control, const StoreRetry& retry) {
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
      return handle_intent_engine(context, std::move(*event), control, retry);
    case EventPayloadPublishingSource::DepositIndexer:
      return handle_deposit_indexer(context, *event, control, retry);
    case EventPayloadPublishingSource::ZephyxProgramIndexer:
      return handle_program_indexer(context, *event, control, retry);
  }
  return true;
}

Result<void> start_amqp_consumer(const ConsumerContext& context, const ShutdownChannel::Receiver& shutdown,
                                 const std::atomic<bool>& stopping,
                                 const std::function<void(amqp::DeliveryStream*)>& on_stream) {
  const AppConfig& config = *context.config;
  Result<std::unique_ptr<amqp::AmqpConsumer>> consumer =
      amqp::AmqpConsumer::create("fanout", config.checkpoint_events_amqp_url,
                                 config.checkpoint_events_exchange, config.sse_notifications_queue, "");
  if (!consumer) return std::move(consumer).error();
  if (const std::uint32_t others = (*consumer)->consumers_at_declare(); others > 0) {
    // Queues hand each message to one of their consumers: another process on this queue
    // takes a share of the events, and neither's clients see them all.
    logger()->warn("Queue {} already has {} other consumer(s): events will be split between them; give each "
                   "instance a queue of its own",
                   config.sse_notifications_queue, others);
  }
  Result<std::unique_ptr<amqp::DeliveryStream>> stream =
      (*consumer)->get_consumer(prefetch_count, amqp::StreamLimits{max_body_bytes, max_queued_body_bytes});
  if (!stream) return std::move(stream).error();

  amqp::DeliveryStream& deliveries = **stream;
  // The shutdown signal and a stop end the wait for the next delivery at once.
  const ShutdownChannel::Receiver::Listening on_shutdown = shutdown.listen([&deliveries] { deliveries.interrupt(); });
  struct Announced {
    const std::function<void(amqp::DeliveryStream*)>& on_stream;
    ~Announced() {
      if (on_stream) on_stream(nullptr);
    }
  } announced{on_stream};
  if (on_stream) on_stream(&deliveries);

  RunControl control(shutdown, stopping, &deliveries);
  thread_local std::mt19937 coin{std::random_device{}()};
  while (!stopping.load()) {
    std::optional<amqp::StreamItem> item = deliveries.next(idle_wait);
    // When a delivery and the shutdown signal are both there, either may go first.
    if (shutdown.signalled() && (!item || coin() % 2 == 0)) {
      logger()->info("Shutdown signal received, stopping AMQP consumer");
      break;
    }
    if (!item) continue;
    if (std::holds_alternative<amqp::StreamEnd>(*item)) {
      logger()->warn("AMQP consumer stream ended");
      break;
    }
    if (auto* error = std::get_if<amqp::StreamError>(&*item)) {
      logger()->error("Error consuming messages from queue: {}", error->message);
      continue;
    }
    const auto& delivery = std::get<amqp::Delivery>(*item);
    bool handled = true;
    try {
      if (delivery.body.size() < delivery.body_size) {
        // Dropped on arrival by the stream.
        logger()->warn("Failed to parse generic otel event payload: the message is {} bytes, more than the {} bytes "
                       "an event may have",
                       delivery.body_size, max_body_bytes);
        count(DeliveryClass::unparsed, DeliveryOutcome::parse_failure);
      } else {
        handled = handle_delivery(context, delivery.body, control);
      }
    } catch (const std::exception& e) {
      // Out of memory or a fault of ours on one message: it is logged and acknowledged
      // like any failed delivery, and the next one flows.
      logger()->error("Failed to handle amqp message of {} bytes: {}", delivery.body.size(), e.what());
      count(DeliveryClass::unparsed, DeliveryOutcome::permanent_failure);
    }
    if (!handled) break;  // redelivered later
    // Sent by the connection thread without waiting for it: the next delivery is
    // usually there already.
    deliveries.ack(delivery, [](const Error& error) {
      logger()->error("Failed to acknowledge amqp message: {}", error.message);
    });
  }
  return {};
}

ConsumerSupervisor::ConsumerSupervisor(ConsumerContext context, std::shared_ptr<ShutdownChannel> shutdown,
                                       std::chrono::milliseconds restart_delay,
                                       std::shared_ptr<ServiceStatus> status)
    : context_(std::move(context)),
      shutdown_(std::move(shutdown)),
      restart_delay_(restart_delay),
      status_(std::move(status)) {
  thread_ = std::thread([this] { supervise_amqp_consumer(); });
}

ConsumerSupervisor::~ConsumerSupervisor() {
  stop(std::chrono::milliseconds::max());
  thread_.join();
}

bool ConsumerSupervisor::stop(std::chrono::milliseconds grace) {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  if (current_stream_ != nullptr) current_stream_->interrupt();
  stop_requested_.notify_all();
  if (grace == std::chrono::milliseconds::max()) {
    stop_requested_.wait(lock, [&] { return finished_; });
    return true;
  }
  return stop_requested_.wait_for(lock, grace, [&] { return finished_; });
}

void ConsumerSupervisor::supervise_amqp_consumer() {
  struct Finished {
    ConsumerSupervisor& supervisor;
    ~Finished() {
      std::lock_guard lock(supervisor.mutex_);
      supervisor.finished_ = true;
      supervisor.stop_requested_.notify_all();
    }
  } finished{*this};
  while (!stopping_.load()) {
    ShutdownChannel::Receiver shutdown = ShutdownChannel::subscribe(shutdown_);
    Result<void> run = start_amqp_consumer(context_, shutdown, stopping_, [this](amqp::DeliveryStream* stream) {
      std::lock_guard lock(mutex_);
      current_stream_ = stream;
      if (status_) status_->broker_connected.store(stream != nullptr);
      if (stream != nullptr && stopping_.load()) stream->interrupt();
    });
    if (run) continue;
    logger()->error("AMQP consumer error: {}. Reconnecting in 5 seconds...", run.error().message);
    std::unique_lock lock(mutex_);
    stop_requested_.wait_for(lock, restart_delay_, [&] { return stopping_.load(); });
  }
}

}  // namespace tidewire
