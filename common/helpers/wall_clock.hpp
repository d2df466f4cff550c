#pragma once
/// The time of day as the code reads it: `WallClock::system()` in the service; tests give
/// the code a clock of their own, set where each case needs it. Thread-safe.

#include <cstdint>

namespace tidewire {

class WallClock {
 public:
  virtual ~WallClock() = default;
  /// Milliseconds since the Unix epoch, truncated.
  virtual std::int64_t now_ms() const = 0;

  /// The system's clock.
  static const WallClock& system();
};

/// `WallClock::system().now_ms()`.
std::int64_t current_time_ms();

}  // namespace tidewire
