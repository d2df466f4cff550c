#include "common/helpers/wall_clock.hpp"

#include <chrono>

namespace tidewire {
namespace {

class SystemClock final : public WallClock {
 public:
  std::int64_t now_ms() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
};

}  // namespace

const WallClock& WallClock::system() {
  static const SystemClock clock;
  return clock;
}

std::int64_t current_time_ms() { return WallClock::system().now_ms(); }

}  // namespace tidewire
