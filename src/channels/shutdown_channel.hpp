#pragma once
/// A signal for shutting down, heard by plain threads (which wait on it) and by event
/// loops (which listen for it).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tidewire {

/// The shutdown channel: an empty signal for those who subscribed before it was sent.
/// Thread-safe; waitable from plain threads.
class ShutdownChannel {
 public:
  class Subscription {
   public:
    /// Whether a signal was sent since this subscription was made.
    bool signalled() const;
    /// Waits up to `timeout` for a signal; returns `signalled()`.
    bool wait_for(std::chrono::milliseconds timeout) const;

    /// Calls `heard` (on the sending thread, so it must only wake somebody) when a signal
    /// is sent, or at once when one was sent already, for as long as the result lives.
    class Listening;
    [[nodiscard]] Listening listen(std::function<void()> heard) const;

   private:
    friend class ShutdownChannel;
    Subscription(std::shared_ptr<ShutdownChannel> channel, std::uint64_t start)
        : channel_(std::move(channel)), start_(start) {}
    std::shared_ptr<ShutdownChannel> channel_;
    std::uint64_t start_;
  };

  /// Sends one signal; returns whether anybody had subscribed.
  bool send();
  static Subscription subscribe(const std::shared_ptr<ShutdownChannel>& channel);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable signalled_;
  std::uint64_t sent_ = 0;
  std::size_t subscribers_ = 0;
  std::uint64_t next_listener_ = 0;
  std::map<std::uint64_t, std::function<void()>> listeners_;
};

class ShutdownChannel::Subscription::Listening {
 public:
  Listening(std::shared_ptr<ShutdownChannel> channel, std::uint64_t id) : channel_(std::move(channel)), id_(id) {}
  ~Listening();
  Listening(Listening&& other) noexcept : channel_(std::move(other.channel_)), id_(other.id_) {}
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

 private:
  std::shared_ptr<ShutdownChannel> channel_;
  std::uint64_t id_;
};

}  // namespace tidewire
