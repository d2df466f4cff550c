#pragma once
/// The checkpoint event consumer: takes events from the broker one at a time, stores each
/// once, and feeds the request, deposit and all-events channels. Runs on a dedicated
/// thread under a supervisor that restarts it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "clients/mongodb_client.hpp"
#include "clients/zephyx_rpc_client.hpp"
#include "common/clients/amqp_consumer.hpp"
#include "config.hpp"
#include "channels/shutdown_channel.hpp"
#include "models/app_state.hpp"

namespace tidewire {

/// Stores one event document; blocks.
using InsertEvent = std::function<InsertOutcome(const MongodbOsEventPayload&)>;
/// Reads the data of the account whose base58 address is given; blocks.
using ReadAccount = std::function<Result<std::vector<std::uint8_t>>(const std::string&)>;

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
  RunControl(const ShutdownChannel::Receiver& shutdown, const std::atomic<bool>& stopping,
             const amqp::DeliveryStream* stream)
      : shutdown_(shutdown), stopping_(stopping), stream_(stream) {}

  bool should_end() const;
  /// Waits up to `duration`; false when the run should end instead.
  bool wait(std::chrono::milliseconds duration) const;

 private:
  const ShutdownChannel::Receiver& shutdown_;
  const std::atomic<bool>& stopping_;
  const amqp::DeliveryStream* stream_;
};

/// Handles one delivery's body: parse, classify, store, send. Returns false when the
/// delivery must stay unacknowledged (the run ended while an insert waited to be retried).
bool handle_delivery(const ConsumerContext& context, const std::string& body,
                     const RunControl& control, const StoreRetry& retry = {});

/// One consumer run: sets the topology up, then handles deliveries until the shutdown
/// signal, the end of the stream or `stopping`. An error only when setting up fails.
/// `on_stream` is told the run's delivery stream when consuming starts and nothing when
/// the run ends, so that a stop can end its wait.
Result<void> start_amqp_consumer(const ConsumerContext& context, const ShutdownChannel::Receiver& shutdown,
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
