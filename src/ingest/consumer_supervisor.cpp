/*
 * Runs the broker consumer over and over on one thread, each run opening a stream of deliveries,
 * handing them to a handler and acknowledging what it handled. The supervising loop starts a run,
 * which blocks in the delivery loop until the stream ends, the shutdown signal comes or a stop is
 * asked for; a failed setup is followed by a pause. While a run consumes, its stream is published
 * through a callback under the supervisor's mutex, so that a stop from another thread can
 * interrupt the wait for a delivery. One condition variable carries both the request to stop and
 * the news that the thread is done.
 */
#include "ingest/consumer_supervisor.hpp"

#include <random>

#include "common/log_targets.hpp"
#include "common/logging.hpp"
#include "ingest/stream_consumer.hpp"
#include "settings/config.hpp"

namespace tidewire {
namespace {

constexpr std::uint16_t prefetch_count = 50;

auto logger() {
  static const auto instance = logging::logger_for(log_targets::amqp_consumer);
  return instance;
}

}  // namespace

void take_deliveries(amqp::DeliveryStream& deliveries, const ShutdownChannel::Subscription& shutdown,
                     const std::atomic<bool>& stopping, const std::function<void(amqp::DeliveryStream*)>& on_stream,
                     const HandleDelivery& handle, std::chrono::milliseconds quiet, const LookAhead& look_ahead) {
  // The shutdown signal and a stop end the wait for the next delivery at once.
  const ShutdownChannel::Subscription::Listening on_shutdown = shutdown.listen([&deliveries] { deliveries.interrupt(); });
  // A destructor withdraws the stream on every way out, an exception from the handler included, so
  // the receiver of `on_stream` is not left with a pointer to a stream about to be destroyed.
  struct Announced {
    const std::function<void(amqp::DeliveryStream*)>& on_stream;
    ~Announced() {
      if (on_stream) on_stream(nullptr);
    }
  } announced{on_stream};
  if (on_stream) on_stream(&deliveries);

  // The stream goes in too, so that a handler retrying a store write gives up once the stream has
  // ended.
  RunControl control(shutdown, stopping, &deliveries);
  thread_local std::mt19937 coin{std::random_device{}()};
  // Whether the run goes on after `delivery`, or after `item`.
  auto take_delivery = [&](const amqp::Delivery& delivery) {
    // Returning before the ack leaves the delivery with the broker, and the false ends the run.
    if (!handle(&delivery, control)) return false;  // redelivered later
    // Sent by the connection thread without waiting for it: the next delivery is
    // usually there already.
    deliveries.ack(delivery, [](const Error& error) {
      logger()->error("Failed to acknowledge amqp message: {}", error.message);
    });
    return true;
  };
  auto take = [&](const amqp::StreamItem& item) {
    if (const auto* end = std::get_if<amqp::StreamEnd>(&item)) {
      // The stream's end is one warning; why it ended is for those who look closer.
      logger()->warn("AMQP consumer stream ended");
      logger()->debug("The delivery stream ended: {}", end->reason);
      return false;
    }
    // An error item does not end the run; the loop goes on to the next item.
    if (const auto* error = std::get_if<amqp::StreamError>(&item)) {
      logger()->error("Error consuming messages from queue: {}", error->message);
      return true;
    }
    return take_delivery(std::get<amqp::Delivery>(item));
  };
  std::vector<amqp::Delivery> together;
  std::vector<const amqp::Delivery*> shown;
  while (!stopping.load()) {
    // Holds at most one item; leaving the loop with a delivery here leaves it unacknowledged.
    std::optional<amqp::StreamItem> item = deliveries.next(quiet);
    // When a delivery and the shutdown signal are both there, either may go first.
    if (shutdown.signalled() && (!item || coin() % 2 == 0)) {
      logger()->info("Shutdown signal received, stopping AMQP consumer");
      break;
    }
    if (!item) {
      handle(nullptr, control);  // a quiet moment, for what waits on one
      continue;
    }
    if (!look_ahead || !std::holds_alternative<amqp::Delivery>(*item)) {
      if (!take(*item)) break;
      continue;
    }
    together.clear();
    together.push_back(std::move(std::get<amqp::Delivery>(*item)));
    // The first delivery counts towards the limit: 1 in hand and up to 63 more make 64.
    for (amqp::Delivery& ready : deliveries.take_ready(max_deliveries_together - 1, max_bytes_together)) {
      together.push_back(std::move(ready));
    }
    if (!stopping.load() && !shutdown.signalled()) {
      // The pointers are taken only once `together` is complete, since a later push_back could
      // move its elements. They hold until it is cleared below.
      shown.clear();
      for (const amqp::Delivery& delivery : together) shown.push_back(&delivery);
      look_ahead(shown);
    }
    bool goes_on = true;
    for (const amqp::Delivery& delivery : together) {
      // A stop is looked at after the ack, so a handled delivery does not come again. With five
      // together and a stop during the second, two are acknowledged and three are left to the
      // broker.
      if (!take_delivery(delivery) || stopping.load()) {
        goes_on = false;
        break;
      }
      // The shutdown signal ends the run between deliveries, as it does between waits.
      if (shutdown.signalled()) {
        logger()->info("Shutdown signal received, stopping AMQP consumer");
        goes_on = false;
        break;
      }
    }
    // Frees the bodies before the next wait, which may last the whole of `quiet`.
    together.clear();
    if (!goes_on) break;
  }
}

Result<void> start_amqp_consumer(const ConsumerContext& context, const ShutdownChannel::Subscription& shutdown,
                                 const std::atomic<bool>& stopping,
                                 const std::function<void(amqp::DeliveryStream*)>& on_stream) {
  if (context.fleet) return start_stream_consumer(context, shutdown, stopping, on_stream);
  const AppConfig& config = *context.config;
  Result<std::unique_ptr<amqp::AmqpConsumer>> consumer =
      amqp::AmqpConsumer::create("fanout", config.checkpoint_events_amqp_url,
                                 config.checkpoint_events_exchange, config.sse_notifications_queue, "");
  if (!consumer) return std::move(consumer).error();
  // Only a warning: the run goes on and shares the queue.
  if (const std::uint32_t others = (*consumer)->consumers_at_declare(); others > 0) {
    // Queues hand each message to one of their consumers: another process on this queue
    // takes a share of the events, and neither's clients see them all.
    logger()->warn("Queue {} already has {} other consumer(s): events will be split between them; give each "
                   "instance a queue of its own",
                   config.sse_notifications_queue, others);
  }
  Result<std::unique_ptr<amqp::DeliveryStream>> stream =
      (*consumer)->get_consumer(prefetch_count, amqp::StreamLimits{max_event_body_bytes, max_queued_body_bytes});
  if (!stream) return std::move(stream).error();
  take_deliveries(**stream, shutdown, stopping, on_stream,
                  [&context](const amqp::Delivery* delivery, const RunControl& control) {
                    // A quiet moment needs nothing here; the null test must come first, as the
                    // delivery is dereferenced after it.
                    return delivery == nullptr || handle_received_delivery(context, *delivery, control);
                  });
  return {};
}

ConsumerSupervisor::ConsumerSupervisor(ConsumerContext context, std::shared_ptr<ShutdownChannel> shutdown,
                                       std::chrono::milliseconds restart_delay,
                                       std::shared_ptr<ServiceStatus> status)
    : context_(std::move(context)),
      shutdown_(std::move(shutdown)),
      restart_delay_(restart_delay),
      status_(std::move(status)) {
  // Started in the body, once the members the thread uses are initialised.
  thread_ = std::thread([this] { supervise_amqp_consumer(); });
}

ConsumerSupervisor::~ConsumerSupervisor() {
  stop(std::chrono::milliseconds::max());
  thread_.join();
}

bool ConsumerSupervisor::stop(std::chrono::milliseconds grace) {
  request_stop();
  // The longest grace is waited for without a deadline, because adding it to the current time
  // would overflow the clock.
  if (grace == std::chrono::milliseconds::max()) {
    std::unique_lock lock(mutex_);
    stop_requested_.wait(lock, [&] { return finished_; });
    return true;
  }
  return wait_stopped(std::chrono::steady_clock::now() + grace);
}

// The mutex keeps the stream from being withdrawn while it is interrupted, and keeps the flag from
// changing between the restart pause's test of it and its sleep, which would lose the wake-up.
void ConsumerSupervisor::request_stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  if (current_stream_ != nullptr) current_stream_->interrupt();
  stop_requested_.notify_all();
}

bool ConsumerSupervisor::wait_stopped(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return stop_requested_.wait_until(lock, deadline, [&] { return finished_; });
}

void ConsumerSupervisor::supervise_amqp_consumer() {
  // Declared first, so it is destroyed last: `finished_` turns true only after the last run's
  // stream and consumer are gone.
  struct Finished {
    ConsumerSupervisor& supervisor;
    ~Finished() {
      std::lock_guard lock(supervisor.mutex_);
      supervisor.finished_ = true;
      supervisor.stop_requested_.notify_all();
    }
  } finished{*this};
  while (!stopping_.load()) {
    ShutdownChannel::Subscription shutdown = ShutdownChannel::subscribe(shutdown_);
    Result<void> run = start_amqp_consumer(context_, shutdown, stopping_, [this](amqp::DeliveryStream* stream) {
      std::lock_guard lock(mutex_);
      current_stream_ = stream;
      if (status_) status_->broker_connected.store(stream != nullptr);
      // A stop that came before the stream was published found nothing to interrupt, so it is made
      // up for here. Under the shared mutex, either the stop sees the stream or this line sees the
      // stop.
      if (stream != nullptr && stopping_.load()) stream->interrupt();
    });
    if (run) continue;
    logger()->error("AMQP consumer error: {}. Reconnecting in 5 seconds...", run.error().message);
    std::unique_lock lock(mutex_);
    // A stop cuts the pause short; other wake-ups do not, as the predicate looks at the flag
    // alone.
    stop_requested_.wait_for(lock, restart_delay_, [&] { return stopping_.load(); });
  }
}

}  // namespace tidewire
