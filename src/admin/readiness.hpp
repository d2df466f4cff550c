#pragma once
/// `GET /ready`: whether this instance can do its work, for load balancers and
/// orchestrators. Ready when the consumer holds a live broker connection and the store
/// answered a ping within the last 10 seconds (and took the consumer's login at its last
/// insert), and no stop has begun; the store is pinged every 5 seconds.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "state/service_status.hpp"

namespace tidewire {
class MongoDbClient;
}

namespace tidewire::admin {

inline constexpr std::chrono::seconds store_ping_period{5};
inline constexpr std::chrono::seconds store_answer_max_age{10};

/// What readiness looks at, as of one moment: the broker connection, whether the store
/// answers (a ping within `store_answer_max_age`, and the consumer's login not refused),
/// and whether a stop has begun. The metrics show the same values.
struct PeerHealth {
  bool broker_connected;
  bool store_answering;
  bool stopping;
};

PeerHealth peer_health_of(const ServiceStatus& status, std::int64_t now_ms);

struct Readiness {
  bool ready;
  /// {"ready":…,"broker_connected":…,"store_answered_seconds_ago":…|null,"missing":[…],
  ///  "version":…,"commit":…}
  std::string json;
};

Readiness readiness_of(const ServiceStatus& status, std::int64_t now_ms);

/// Pings the store on a thread of its own (a ping may block for the driver's timeouts)
/// and notes each answer in the status. Stops (and waits) when destroyed.
class StorePinger {
 public:
  StorePinger(std::shared_ptr<MongoDbClient> store, std::shared_ptr<ServiceStatus> status,
              std::chrono::milliseconds period = store_ping_period);
  ~StorePinger();
  StorePinger(const StorePinger&) = delete;
  StorePinger& operator=(const StorePinger&) = delete;

  /// Asks the pinger to stop and waits up to `grace` for it; false when a ping is still
  /// waiting for a store that does not answer.
  bool stop(std::chrono::milliseconds grace);
  /// Asks the pinger to stop; returns at once.
  void request_stop();
  /// Waits for the pinger to stop until `deadline`; whether it has.
  bool wait_stopped(std::chrono::steady_clock::time_point deadline);

 private:
  void run();

  std::shared_ptr<MongoDbClient> store_;
  std::shared_ptr<ServiceStatus> status_;
  std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable stop_requested_;
  bool stopping_ = false;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace tidewire::admin
