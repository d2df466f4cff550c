#pragma once
// A wall clock that stands where the test sets it.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/helpers/wall_clock.hpp"

namespace tidewire::testing {

class SetClock final : public WallClock {
 public:
  explicit SetClock(std::int64_t ms) : ms_(ms) {}
  std::int64_t now_ms() const override { return ms_.load(); }
  void set(std::int64_t ms) { ms_.store(ms); }
  void advance(std::chrono::milliseconds by) { ms_.fetch_add(by.count()); }

 private:
  std::atomic<std::int64_t> ms_;
};

}  // namespace tidewire::testing
