#pragma once
/// Whether the service's peers answer, as readiness sees it: the consumer holds a live
/// broker connection, and when the store last answered a ping. Written by the consumer
/// and the store's pinger, read by `/ready`; thread-safe.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tidewire {

struct ServiceStatus {
  std::atomic<bool> broker_connected{false};
  /// Steady-clock time of the store's last answer to a ping, in milliseconds; 0: never.
  std::atomic<std::int64_t> store_answered_ms{0};
  /// The store refused the consumer's login at its last insert.
  std::atomic<bool> store_login_refused{false};
  /// A stop has begun: no new clients should be sent here, while the open streams go on.
  std::atomic<bool> stopping{false};
  /// In a fleet: this process has not yet read the stream up to where it ended when the
  /// process started.
  std::atomic<bool> catching_up{false};

  static std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
};

}  // namespace tidewire
