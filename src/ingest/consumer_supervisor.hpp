#pragma once
/// The consumer's supervision: one run sets the broker topology up and takes deliveries
/// one at a time until it ends; the supervisor runs one after another on a thread of its
/// own and reports whether a broker connection is live.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "channels/shutdown_channel.hpp"
#include "common/amqp/amqp_consumer.hpp"
#include "common/result.hpp"
#include "ingest/delivery_handler.hpp"
#include "state/service_status.hpp"

namespace tidewire {

/// Bodies waiting for the consumer, at most (the broker keeps the rest).
inline constexpr std::size_t max_queued_body_bytes = 64 * 1024 * 1024;

/// Handles one delivery and says whether it may be acknowledged; called with none when
/// nothing came for a while.
using HandleDelivery = std::function<bool(const amqp::Delivery*, const RunControl&)>;
/// Shown the deliveries that are there together, in order, before `handle` takes them one
/// at a time (to do for them at once what each would do alone).
using LookAhead = std::function<void(const std::vector<const amqp::Delivery*>&)>;
/// How many deliveries that are there already are taken together at most, and their
/// bodies' bytes past the first (held besides the stream's queue).
inline constexpr std::size_t max_deliveries_together = 64;
inline constexpr std::size_t max_bytes_together = 4 * 1024 * 1024;

/// Takes the deliveries of `deliveries` one at a time until the shutdown signal, the end of
/// the stream or `stopping`, acknowledging each that `handle` handled; ends at the first it
/// did not (it comes again, with those taken after it). `on_stream` is told the stream
/// while it is taken from; `handle` is called without a delivery after each `quiet` that
/// brought none. With `look_ahead`, the deliveries already there are taken together (up
/// to `max_deliveries_together` and `max_bytes_together`) and shown to it first, unless
/// the run is ending.
void take_deliveries(amqp::DeliveryStream& deliveries, const ShutdownChannel::Subscription& shutdown,
                     const std::atomic<bool>& stopping, const std::function<void(amqp::DeliveryStream*)>& on_stream,
                     const HandleDelivery& handle, std::chrono::milliseconds quiet = std::chrono::seconds(5),
                     const LookAhead& look_ahead = {});

/// One consumer run: sets the topology up (in a fleet, the stream's: see
/// stream_consumer.hpp), then handles deliveries until the shutdown signal, the end of the
/// stream or `stopping`. An error only when setting up fails.
/// `on_stream` is told the run's delivery stream when consuming starts and nothing when
/// the run ends, so that a stop can end its wait.
Result<void> start_amqp_consumer(const ConsumerContext& context, const ShutdownChannel::Subscription& shutdown,
                                 const std::atomic<bool>& stopping,
                                 const std::function<void(amqp::DeliveryStream*)>& on_stream = {});

/// Runs consumer after consumer on a thread of its own: at once after a run that ended
/// cleanly, 5 seconds after one that failed. Stops (and joins) when destroyed.
class ConsumerSupervisor {
 public:
  /// With `status`, tells it whether the consumer holds a live broker connection.
  ConsumerSupervisor(ConsumerContext context, std::shared_ptr<ShutdownChannel> shutdown,
                     std::chrono::milliseconds restart_delay = std::chrono::seconds(5),
                     std::shared_ptr<ServiceStatus> status = nullptr);
  ~ConsumerSupervisor();
  ConsumerSupervisor(const ConsumerSupervisor&) = delete;
  ConsumerSupervisor& operator=(const ConsumerSupervisor&) = delete;

  /// Asks the consumer to stop and waits up to `grace` for it; false when it is still
  /// busy with a delivery that waits on a peer (a store that does not answer, a stalled
  /// chain node). That delivery is not acknowledged: the broker delivers it again.
  bool stop(std::chrono::milliseconds grace);
  /// Asks the consumer to stop (ending its wait for a delivery); returns at once.
  void request_stop();
  /// Waits for the consumer to stop until `deadline`; whether it has. Once stopped, the
  /// acknowledgements it queued have been sent and its connection closed.
  bool wait_stopped(std::chrono::steady_clock::time_point deadline);

 private:
  void supervise_amqp_consumer();

  ConsumerContext context_;
  std::shared_ptr<ShutdownChannel> shutdown_;
  std::chrono::milliseconds restart_delay_;
  std::shared_ptr<ServiceStatus> status_;
  std::atomic<bool> stopping_{false};
  bool finished_ = false;  // the supervising thread is done
  amqp::DeliveryStream* current_stream_ = nullptr;  // the run's, while it consumes
  std::mutex mutex_;
  std::condition_variable stop_requested_;
  std::thread thread_;
};

}  // namespace tidewire
