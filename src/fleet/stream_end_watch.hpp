#pragma once
/// The end of the fleet's stream, looked at every `interval` on a thread of its own by a
/// consumer attached at the stream's last chunk, so that the consumer's thread never waits
/// for it. Thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "common/result.hpp"

namespace tidewire::fleet {

class StreamEndWatch {
 public:
  /// Finds the end now; none when the stream is empty.
  using Look = std::function<Result<std::optional<std::int64_t>>()>;

  StreamEndWatch(Look look, std::chrono::milliseconds interval);
  /// Ends the thread, waiting for a look under way (bounded by the look's own time-outs).
  ~StreamEndWatch();
  StreamEndWatch(const StreamEndWatch&) = delete;
  StreamEndWatch& operator=(const StreamEndWatch&) = delete;

  /// The offset of the stream's last message at the last look; -1 for an empty stream or
  /// before the first look.
  std::int64_t end() const { return end_.load(std::memory_order_relaxed); }

 private:
  void run();

  Look look_;
  std::chrono::milliseconds interval_;
  std::atomic<std::int64_t> end_{-1};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tidewire::fleet
