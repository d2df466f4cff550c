#pragma once
/// How long a client has taken none of the bytes written to it, added up over the waits
/// for its socket to take more, and what that calls for: a client that reads, however
/// slowly, starts the count again and is never closed for it. The durations come from the
/// caller's clock. One per write; not thread-safe.

#include <chrono>

namespace tidewire::sse {

class StallWatch {
 public:
  enum class Verdict {
    wait,            // keep waiting for the socket
    reclaim_replay,  // a replay may be asked to let its history go
    close,           // the client is let go
  };

  StallWatch(std::chrono::steady_clock::duration close_after, std::chrono::steady_clock::duration reclaim_after)
      : close_after_(close_after), reclaim_after_(reclaim_after) {}

  /// The client took bytes: the count starts again.
  void took_bytes() { stalled_ = {}; }
  /// A wait of `waited` ended with the socket still full.
  Verdict waited_in_vain(std::chrono::steady_clock::duration waited) {
    stalled_ += waited;
    if (stalled_ >= close_after_) return Verdict::close;
    if (stalled_ >= reclaim_after_) return Verdict::reclaim_replay;
    return Verdict::wait;
  }

 private:
  std::chrono::steady_clock::duration close_after_;
  std::chrono::steady_clock::duration reclaim_after_;
  std::chrono::steady_clock::duration stalled_{};
};

}  // namespace tidewire::sse
