#pragma once
/// One connection to an AMQP 0-9-1 broker on rabbitmq-c: opening it from an amqp:// or
/// amqps:// URL (TLS with the peer verified), channels, declarations, consuming and
/// acknowledging. Not thread-safe: one thread uses a connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <amqp.h>

#include "common/result.hpp"

namespace tidewire::amqp {

/// A message taken from the queue.
struct Delivery {
  std::string body;
  std::uint64_t delivery_tag = 0;
  amqp_channel_t channel = 0;
  /// The body's size as sent; more than `body.size()` when a body too large to keep was
  /// dropped on arrival.
  std::size_t body_size = 0;
};

/// Nothing arrived within the wait.
struct NoDelivery {};

/// The broker closed the channel or the connection, or the connection was lost: nothing
/// more will come over it.
struct ConsumeEnded {
  std::string reason;
};

using ConsumeResult = std::variant<Delivery, NoDelivery, ConsumeEnded>;

class AmqpConnection {
 public:
  /// Opens and logs in. Error texts never show the URL's password.
  static Result<std::unique_ptr<AmqpConnection>> open(const std::string& url);
  ~AmqpConnection();
  AmqpConnection(const AmqpConnection&) = delete;
  AmqpConnection& operator=(const AmqpConnection&) = delete;

  /// Opens a new channel and returns its number.
  Result<amqp_channel_t> open_channel();
  void close_channel(amqp_channel_t channel);

  /// exchange.declare: durable, not auto-deleted, not internal, no arguments.
  Result<void> declare_exchange(amqp_channel_t channel, const std::string& exchange,
                                const std::string& kind);
  /// queue.declare: durable, not exclusive, not auto-deleted, no arguments. Returns the
  /// number of consumers the queue has, as the broker's declare-ok reports it.
  Result<std::uint32_t> declare_queue(amqp_channel_t channel, const std::string& queue);
  Result<void> bind_queue(amqp_channel_t channel, const std::string& queue,
                          const std::string& exchange, const std::string& routing_key);
  /// basic.qos (prefetch count, not global), then basic.consume with acknowledgements and
  /// a tag chosen by the broker.
  Result<void> consume(amqp_channel_t channel, const std::string& queue, std::uint16_t prefetch);

  /// Takes what has arrived, waiting up to `timeout` for each frame; keeps heartbeats
  /// going. A body of more than `keep_body_bytes` is dropped frame by frame as it arrives
  /// (only its size is kept), so that it costs no more than one frame of memory. A
  /// delivery whose frames have not all arrived is kept for the next call.
  ConsumeResult next_delivery(std::chrono::milliseconds timeout,
                              std::size_t keep_body_bytes = static_cast<std::size_t>(-1));
  /// Sends a heartbeat, reading nothing: keeps the broker content while deliveries are
  /// left unread.
  Result<void> send_heartbeat();
  /// basic.ack for one delivery tag ("multiple" off).
  Result<void> ack(amqp_channel_t channel, std::uint64_t delivery_tag);

  /// The socket, for waiting on it together with other events.
  int socket_fd() const;
  /// Whether frames are already buffered (so waiting on the socket would miss them).
  bool has_buffered_data() const;

 private:
  explicit AmqpConnection(amqp_connection_state_t state) : state_(state) {}
  Error reply_error(const amqp_rpc_reply_t& reply, std::string_view doing) const;
  ConsumeResult handle_other_frame(const amqp_frame_t& frame);

  /// A delivery whose content frames are still arriving.
  struct Incoming {
    Delivery delivery;
    bool keep = false;
    std::size_t received = 0;
  };

  amqp_connection_state_t state_;
  std::optional<Incoming> incoming_;
  amqp_channel_t next_channel_ = 1;
};

}  // namespace tidewire::amqp
