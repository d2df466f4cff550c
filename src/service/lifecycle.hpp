#pragma once
/// The stop order of the service's parts: each part is recorded as it starts, and they
/// stop the last started first, each within a bounded grace. A start that fails half-way
/// stops exactly what had started. Used from one thread.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tidewire {

class Lifecycle {
 public:
  /// Ends a part within `grace`; false when it could not finish in time (a thread of
  /// its still waits on a peer or inside a driver).
  using Stop = std::function<bool(std::chrono::milliseconds grace)>;

  Lifecycle() = default;
  /// Stops what is still recorded, as `stop_all` does.
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  /// Records a part that has started. `left_behind` says, for the log, what a stop that
  /// does not finish leaves waiting ("the delivery in hand: ...").
  void started(std::string left_behind, Stop stop);

  /// Stops every recorded part, the last started first, each given up to `grace`, and
  /// forgets them. Returns what the parts that did not finish left waiting, in stop order.
  std::vector<std::string> stop_all(std::chrono::milliseconds grace);

 private:
  struct Part {
    std::string left_behind;
    Stop stop;
  };
  std::vector<Part> parts_;
};

}  // namespace tidewire
