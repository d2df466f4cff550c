#pragma once
/// One connection to an AMQP 0-9-1 broker on rabbitmq-c: opening it from an amqp:// or
/// amqps:// URL (TLS with the peer verified), channels, declarations, consuming and
/// acknowledging. Not thread-safe: one thread uses a connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <amqp.h>

#include "common/result.hpp"

namespace tidewire::amqp {

/// Headers of ours on a message: their names begin with this.
inline constexpr std::string_view own_header_prefix = "x-tidewire-";
/// Of those, a delivery keeps this many at most, each of at most `max_own_header_bytes`.
inline constexpr std::size_t max_own_headers = 8;
inline constexpr std::size_t max_own_header_bytes = 1024;

/// A message taken from the queue.
struct Delivery {
  std::string body;
  std::uint64_t delivery_tag = 0;
  amqp_channel_t channel = 0;
  /// The body's size as sent; more than `body.size()` when a body too large to keep was
  /// dropped on arrival.
  std::size_t body_size = 0;
  /// The message's offset, for a delivery from a stream.
  std::optional<std::int64_t> stream_offset;
  /// The message's headers of ours with text values, in the order sent (others, and any
  /// beyond the bounds above, are not kept).
  std::vector<std::pair<std::string, std::string>> own_headers;
};

/// Where a stream consumer begins.
struct StreamStart {
  enum class At { first, last, next, offset };
  At at = At::first;
  std::int64_t offset = 0;  // for `At::offset`
};

/// What a stream is declared with.
struct StreamArguments {
  /// "600s", "7D": how long the stream keeps messages (whole segments go), none: no limit.
  std::optional<std::string> max_age;
  /// None: not given (the broker's default, or the stream's own when it exists).
  std::optional<std::int64_t> max_length_bytes;
  std::optional<std::int64_t> max_segment_size_bytes;
};

/// How the declaration of a stream went.
enum class StreamDeclared {
  declared,          // made now, or there already with these arguments
  arguments_differ,  // a stream of that name with other arguments: the channel is closed
  not_a_stream,      // a queue of that name of another type: the channel is closed
};

/// One message to publish with headers of ours.
struct Publication {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

/// What the broker said of a publication.
enum class Confirmation {
  confirmed,    // taken and stored
  returned,     // no queue of that name (a mandatory message nobody could take)
  nacked,       // refused by the broker
  unconfirmed,  // no word within the time, or the connection failed: it may still be delivered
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
  /// Opens and logs in. Error texts never show the URL's password. With
  /// `cancel_notify`, the login says that the client takes a consumer's cancellation by
  /// the broker (a queue deleted under it), which the broker otherwise leaves unsaid.
  static Result<std::unique_ptr<AmqpConnection>> open(const std::string& url, bool cancel_notify = false,
                                                      std::chrono::milliseconds connect_timeout = std::chrono::seconds(10));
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
  /// queue.delete, whatever it holds and whoever consumes it.
  Result<void> delete_queue(amqp_channel_t channel, const std::string& queue);
  Result<void> bind_queue(amqp_channel_t channel, const std::string& queue,
                          const std::string& exchange, const std::string& routing_key);
  /// queue.declare of a durable stream queue with `arguments`. When the broker refuses
  /// it, the outcome says why and the channel is closed.
  Result<StreamDeclared> declare_stream(amqp_channel_t channel, const std::string& stream,
                                        const StreamArguments& arguments);
  /// basic.qos (prefetch count, not global), then basic.consume with acknowledgements and
  /// a tag chosen by the broker; on a stream, from `start`.
  Result<void> consume(amqp_channel_t channel, const std::string& queue, std::uint16_t prefetch,
                       std::optional<StreamStart> start = std::nullopt);

  /// From now on a reply to a call, and a send the broker does not take (a broker under a
  /// memory or disk alarm stops reading), are waited for at most `timeout`.
  void set_timeouts(std::chrono::milliseconds timeout);

  /// confirm.select: the broker confirms each message published on the channel.
  Result<void> select_confirms(amqp_channel_t channel);
  /// Publishes each of `publications` persistent and mandatory to the queue `queue` (the
  /// default exchange), on a channel in confirm mode, then waits until `deadline` for the
  /// broker's word on each: one confirmation each, in order. After `unconfirmed` the
  /// connection is not to be used again.
  std::vector<Confirmation> publish_confirmed(amqp_channel_t channel, const std::string& queue,
                                              const std::vector<Publication>& publications,
                                              std::chrono::steady_clock::time_point deadline);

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
  /// Acknowledges the delivery `delivery_tag` (with `multiple`, every one up to it).
  Result<void> ack(amqp_channel_t channel, std::uint64_t delivery_tag, bool multiple = false);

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
  /// The delivery tag the broker gives the next message published in confirm mode.
  std::uint64_t next_publish_tag_ = 1;
};

}  // namespace tidewire::amqp
