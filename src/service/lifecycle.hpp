#pragma once
/// The stop order of the service's parts: each part is recorded as it starts, and a stop
/// asks them all to stop, the last started first, then waits for each in that order until
/// one shared deadline. So the whole stop is bounded by one grace, and a part that hangs on
/// a peer neither delays nor prevents the stop of another (the consumer still sends the
/// acknowledgements it queued while a readiness ping hangs on the store). A start that
/// fails half-way stops exactly what had started. Used from one thread.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tidewire {

class Lifecycle {
 public:
  using Clock = std::chrono::steady_clock;
  /// How one part stops: `ask` begins its stop and returns at once; `wait` waits until
  /// the part has stopped or `deadline` has come, and says whether it has (false: a
  /// thread of it still waits on a peer or inside a driver).
  struct Stop {
    std::function<void()> ask;
    std::function<bool(Clock::time_point deadline)> wait;
  };

  Lifecycle() = default;
  /// Stops what is still recorded, as `stop_all` does.
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  /// Records a part that has started. `left_behind` says, for the log, what a stop that
  /// does not finish leaves waiting ("the delivery in hand: ...").
  void started(std::string left_behind, Stop stop);

  /// Stops every recorded part within `grace` and forgets them. Returns what the parts
  /// that did not finish left waiting, in stop order.
  std::vector<std::string> stop_all(std::chrono::milliseconds grace);

 private:
  struct Part {
    std::string left_behind;
    Stop stop;
  };
  std::vector<Part> parts_;
};

}  // namespace tidewire
