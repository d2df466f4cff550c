#pragma once
/// Consuming one queue bound to an exchange: `AmqpConsumer` sets the topology up (each
/// step on a channel of its own, as the broker's replies come back), and its
/// `DeliveryStream` yields the deliveries one at a time. A thread of the stream owns the
/// connection from then on: it receives deliveries, sends acknowledgements and keeps
/// heartbeats going however long the handling of one delivery takes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/amqp/amqp_connection.hpp"
#include "common/result.hpp"

namespace tidewire::amqp {

/// The stream could not take a delivery; it may go on.
struct StreamError {
  std::string message;
};
/// Nothing more will come; `reason` says why (the broker closed the connection, it was lost).
struct StreamEnd {
  std::string reason;
};

using StreamItem = std::variant<Delivery, StreamError, StreamEnd>;

/// What a stream holds for its consumer at most.
struct StreamLimits {
  /// A body larger than this is dropped on arrival (the delivery comes with its size).
  std::size_t max_body_bytes = static_cast<std::size_t>(-1);
  /// While the deliveries waiting for the consumer hold this many body bytes, no more are
  /// read: the broker keeps the rest (heartbeats still go out).
  std::size_t max_queued_bytes = static_cast<std::size_t>(-1);
};

/// Deliveries in order, from the thread that owns the connection. The consumer takes one
/// at a time and acknowledges it through the stream. Thread-safe.
class DeliveryStream {
 public:
  explicit DeliveryStream(std::unique_ptr<AmqpConnection> connection, StreamLimits limits = {});
  /// Stops the connection thread and closes the connection; deliveries not acknowledged
  /// are redelivered by the broker.
  ~DeliveryStream();
  DeliveryStream(const DeliveryStream&) = delete;
  DeliveryStream& operator=(const DeliveryStream&) = delete;

  /// The next item, waiting up to `timeout`; nothing when none came meanwhile or the
  /// wait was interrupted.
  std::optional<StreamItem> next(std::chrono::milliseconds timeout);
  /// The deliveries that are there already, in order, up to the first item that is not
  /// one, at most `max` of them and, past the first, `max_bytes` of bodies; returns at once.
  std::vector<Delivery> take_ready(std::size_t max, std::size_t max_bytes);
  /// Ends the current wait of `next` and every later one that finds nothing ready; from
  /// any thread.
  void interrupt();
  /// Whether the stream has ended (the connection is gone).
  bool ended() const;
  /// Told the error when an acknowledgement could not be sent.
  using AckFailed = std::function<void(const Error&)>;
  /// Queues basic.ack for the delivery and returns at once: the connection thread sends it
  /// (a stream being stopped sends those queued before it closes the connection) and calls
  /// `failed`, on that thread, when it cannot. After the stream's end, `failed` is called
  /// at once.
  void ack(const Delivery& delivery, AckFailed failed);
  /// Body bytes of the deliveries waiting for the consumer.
  std::size_t queued_bytes() const;

 private:
  struct PendingAck {
    amqp_channel_t channel;
    std::uint64_t tag;
    AckFailed failed;
  };

  void run();
  void send_acks(std::vector<PendingAck>& acks);
  void wake_connection_thread();
  void push(StreamItem item);

  std::unique_ptr<AmqpConnection> connection_;
  StreamLimits limits_;
  std::size_t queued_bytes_ = 0;
  int wake_fd_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable item_ready_;
  std::deque<StreamItem> items_;
  std::vector<PendingAck> acks_;
  bool stop_ = false;
  bool ended_ = false;
  bool interrupted_ = false;
  std::thread thread_;
};

class AmqpConsumer {
 public:
  /// Declares the exchange (of `kind`: "fanout", "direct", ...), the queue, and binds them,
  /// each step on its own channel. Errors:
  ///   "[AmqpConsumerClient] Failed to declare exchange: <cause>" (also when the broker
  ///   cannot be reached: the connection opens with the first channel),
  ///   "[AmqpConsumerClient] Failed to create consumer queue: <cause>",
  ///   "[AmqpConsumerClient] Failed to bind queue: <queue> to routing key: <key>".
  static Result<std::unique_ptr<AmqpConsumer>> create(const std::string& kind, const std::string& url,
                                                      const std::string& exchange,
                                                      const std::string& queue,
                                                      const std::string& routing_key);

  /// basic.qos and basic.consume on a channel of their own; the connection then belongs
  /// to the returned stream.
  Result<std::unique_ptr<DeliveryStream>> get_consumer(std::uint16_t prefetch, StreamLimits limits = {});

  /// The consumers the queue had when it was declared (others than this one).
  std::uint32_t consumers_at_declare() const { return consumers_at_declare_; }

 private:
  AmqpConsumer(std::string url, std::string exchange, std::string queue)
      : url_(std::move(url)), exchange_(std::move(exchange)), queue_(std::move(queue)) {}
  /// A channel on the connection, opening the connection first when there is none.
  Result<amqp_channel_t> get_channel();

  std::string url_;
  std::string exchange_;
  std::string queue_;
  std::uint32_t consumers_at_declare_ = 0;
  std::unique_ptr<AmqpConnection> connection_;
};

}  // namespace tidewire::amqp
