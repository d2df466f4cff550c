#pragma once
/// The sending side of a broadcast channel, and where subscribers are made.

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "channels/broadcast_channel.hpp"
#include "channels/loop_feed.hpp"
#include "channels/receiver.hpp"

namespace tidewire {

/// A sending handle; copies share the channel. The channel closes when the last is gone.
/// Thread-safe.
template <typename T>
class Sender {
 public:
  using Item = std::shared_ptr<const T>;

  explicit Sender(std::size_t capacity, std::size_t byte_budget = std::numeric_limits<std::size_t>::max(),
                  typename BroadcastChannel<T>::BytesOf bytes_of = nullptr)
      : channel_(std::make_shared<BroadcastChannel<T>>(capacity, byte_budget, bytes_of)) {
    channel_->add_sender();
  }
  Sender(const Sender& other) : channel_(other.channel_) { channel_->add_sender(); }
  Sender& operator=(const Sender& other) {
    Sender copy(other);
    std::swap(channel_, copy.channel_);
    return *this;
  }
  ~Sender() {
    if (channel_) channel_->remove_sender();
  }

  /// See `BroadcastChannel::send`.
  std::optional<std::size_t> send(Item item) const { return channel_->send(std::move(item)); }
  std::size_t subscriber_count() const { return channel_->subscriber_count(); }
  typename BroadcastChannel<T>::Held held() const { return channel_->held(); }
  /// The shared channel, for what only the service's set-up and replays ask of it.
  BroadcastChannel<T>& channel() const { return *channel_; }

  /// A new subscriber on the calling thread's event loop `loop`.
  std::unique_ptr<Receiver<T>> subscribe(const boost::asio::any_io_executor& loop) const {
    return std::make_unique<Receiver<T>>(channel_, loop);
  }
  /// A subscriber of one key only; see `Receiver`.
  std::unique_ptr<Receiver<T>> subscribe(const boost::asio::any_io_executor& loop, std::string key,
                                         typename LoopFeed<T>::KeyOf key_of) const {
    return std::make_unique<Receiver<T>>(channel_, loop, std::move(key), key_of);
  }

 private:
  std::shared_ptr<BroadcastChannel<T>> channel_;
};

}  // namespace tidewire
