/*
 * Wraps one librabbitmq connection for consuming queues and streams and for publishing with broker
 * confirms. After opening, a channel is opened and set up: declare, bind and consume before
 * deliveries are read, or select confirms before a batch is published. A delivery is put together
 * frame by frame in a member that lasts between calls, and publish tags are counted in another.
 * Nothing here locks, and a librabbitmq connection is for one thread at a time.
 */
#include "common/amqp/amqp_connection.hpp"

#include <algorithm>
#include <cstdlib>
#include <variant>

#include <sys/socket.h>
#include <sys/time.h>

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "common/helpers/redact.hpp"

namespace tidewire::amqp {
namespace {

// The interval asked for at login. The library has no thread of its own, so heartbeats go out only
// during calls into it or through send_heartbeat.
constexpr int heartbeat_seconds = 30;
constexpr int frame_max = 131072;
// How long a synchronous call waits for its reply until set_timeouts replaces it.
constexpr std::chrono::seconds rpc_timeout{30};

// Borrows the text without copying: the string must stay alive and unchanged until the library has
// encoded it.
amqp_bytes_t bytes_of(const std::string& text) {
  return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

// Copies, since decoded replies lie in the library's pool memory, which is reused once buffers are
// released.
std::string text_of(const amqp_bytes_t& bytes) {
  return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

/// An integer header value of any width.
std::optional<std::int64_t> integer_of(const amqp_field_value_t& value) {
  switch (value.kind) {
    case AMQP_FIELD_KIND_I8: return value.value.i8;
    case AMQP_FIELD_KIND_U8: return value.value.u8;
    case AMQP_FIELD_KIND_I16: return value.value.i16;
    case AMQP_FIELD_KIND_U16: return value.value.u16;
    case AMQP_FIELD_KIND_I32: return value.value.i32;
    case AMQP_FIELD_KIND_U32: return value.value.u32;
    case AMQP_FIELD_KIND_I64: return value.value.i64;
    case AMQP_FIELD_KIND_U64:
      // A larger value would turn negative in the cast, so it counts as no integer.
      if (value.value.u64 > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(value.value.u64);
    default: return std::nullopt;
  }
}

/// The stream offset and the headers of ours of a message's properties, within bounds.
void read_headers(const amqp_basic_properties_t& properties, Delivery& delivery) {
  if ((properties._flags & AMQP_BASIC_HEADERS_FLAG) == 0) return;
  for (int i = 0; i < properties.headers.num_entries; ++i) {
    const amqp_table_entry_t& entry = properties.headers.entries[i];
    const std::string_view key(static_cast<const char*>(entry.key.bytes), entry.key.len);
    if (key == "x-stream-offset") {
      // Taken before the limits below, so that a message with many other headers cannot crowd the
      // offset out.
      delivery.stream_offset = integer_of(entry.value);
      continue;
    }
    if (!key.starts_with(own_header_prefix) || delivery.own_headers.size() >= max_own_headers) continue;
    if (entry.value.kind != AMQP_FIELD_KIND_UTF8 && entry.value.kind != AMQP_FIELD_KIND_BYTES) continue;
    const amqp_bytes_t& value = entry.value.value.bytes;
    // An oversized header is left out whole rather than cut, and does not count towards
    // max_own_headers.
    if (key.size() > max_own_header_bytes || value.len > max_own_header_bytes) continue;
    delivery.own_headers.emplace_back(std::string(key), std::string(static_cast<const char*>(value.bytes), value.len));
  }
}

/// An entry whose key and value stay where they are: both must outlive the entry.
amqp_table_entry_t text_entry(amqp_bytes_t key, const std::string& value) {
  amqp_table_entry_t entry{};
  entry.key = key;
  entry.value.kind = AMQP_FIELD_KIND_UTF8;
  entry.value.value.bytes = bytes_of(value);
  return entry;
}

amqp_table_entry_t integer_entry(const char* key, std::int64_t value) {
  amqp_table_entry_t entry{};
  entry.key = amqp_cstring_bytes(key);
  entry.value.kind = AMQP_FIELD_KIND_I64;
  entry.value.value.i64 = value;
  return entry;
}

timeval to_timeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  // The remainder becomes microseconds: 1500 ms gives 1 s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

}  // namespace

// Turns a failed reply into an error text that starts with the step that failed. The method id
// decides the cast, as decoded points to a different struct for each method, and the broker's text
// is copied before the library reuses that memory.
Error AmqpConnection::reply_error(const amqp_rpc_reply_t& reply, std::string_view doing) const {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return Error{fmt::format("{}: no error", doing)};
    case AMQP_RESPONSE_NONE:
      return Error{fmt::format("{}: missing RPC reply", doing)};
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return Error{fmt::format("{}: {}", doing, amqp_error_string2(reply.library_error))};
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* close = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
        return Error{fmt::format("{}: connection closed by the broker: {} {}", doing,
                                 close->reply_code, text_of(close->reply_text))};
      }
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* close = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
        return Error{fmt::format("{}: channel closed by the broker: {} {}", doing, close->reply_code,
                                 text_of(close->reply_text))};
      }
      return Error{fmt::format("{}: unexpected broker method 0x{:08x}", doing, reply.reply.id)};
  }
  return Error{std::string(doing)};
}

Result<std::unique_ptr<AmqpConnection>> AmqpConnection::open(const std::string& url, bool cancel_notify,
                                                             std::chrono::milliseconds connect_timeout) {
  std::string buffer = url;  // amqp_parse_url writes into its argument
  amqp_connection_info info{};
  amqp_default_connection_info(&info);
  // After the parse, info's host, user, password and vhost may point into buffer, so buffer must
  // live until the login is done.
  if (const int status = amqp_parse_url(buffer.data(), &info); status != AMQP_STATUS_OK) {
    return Error{fmt::format("invalid AMQP URL {}: {}", redact_url_credentials(url),
                             amqp_error_string2(status))};
  }
  amqp_connection_state_t state = amqp_new_connection();
  if (state == nullptr) return Error{"cannot allocate an AMQP connection"};
  // From here the object owns the state, and its destructor frees it on the early returns below.
  // The socket created next belongs to the state.
  std::unique_ptr<AmqpConnection> connection(new AmqpConnection(state));

  amqp_socket_t* socket = nullptr;
  if (info.ssl) {
    socket = amqp_ssl_socket_new(state);
    if (socket != nullptr) {
      // Verify the broker against the system's certificate authorities.
      SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket)));
      // Chain and host name are separate checks: with the first alone, a valid certificate issued
      // for another host would be accepted. Both must be set before the socket is opened, when the
      // TLS handshake runs.
      amqp_ssl_socket_set_verify_peer(socket, 1);
      amqp_ssl_socket_set_verify_hostname(socket, 1);
    }
  } else {
    socket = amqp_tcp_socket_new(state);
  }
  if (socket == nullptr) return Error{"cannot create the AMQP socket"};

  timeval connect_tv = to_timeval(connect_timeout);
  if (const int status = amqp_socket_open_noblock(socket, info.host, info.port, &connect_tv);
      status != AMQP_STATUS_OK) {
    return Error{fmt::format("cannot connect to {}:{}: {}", info.host, info.port,
                             amqp_error_string2(status))};
  }
  // The login handshake gets connect_timeout anew: with 5 s, connecting and handshake may take
  // about 10 s together. The library copies the values, so locals will do.
  timeval handshake_tv = to_timeval(connect_timeout);
  amqp_set_handshake_timeout(state, &handshake_tv);
  timeval rpc_tv = to_timeval(rpc_timeout);
  amqp_set_rpc_timeout(state, &rpc_tv);
  amqp_rpc_reply_t login{};
  // With this capability RabbitMQ sends a basic.cancel when the consumer's queue goes away, which
  // handle_other_frame turns into the end of consuming. The nested tables point at locals, which
  // have to last only for the login call.
  if (cancel_notify) {
    amqp_table_entry_t capability{};
    capability.key = amqp_cstring_bytes("consumer_cancel_notify");
    capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capability.value.value.boolean = 1;
    amqp_table_entry_t capabilities{};
    capabilities.key = amqp_cstring_bytes("capabilities");
    capabilities.value.kind = AMQP_FIELD_KIND_TABLE;
    capabilities.value.value.table = amqp_table_t{1, &capability};
    const amqp_table_t properties{1, &capabilities};
    login = amqp_login_with_properties(state, info.vhost, 0, frame_max, heartbeat_seconds, &properties,
                                       AMQP_SASL_METHOD_PLAIN, info.user, info.password);
  } else {
    login = amqp_login(state, info.vhost, 0, frame_max, heartbeat_seconds, AMQP_SASL_METHOD_PLAIN, info.user,
                       info.password);
  }
  if (login.reply_type != AMQP_RESPONSE_NORMAL) return connection->reply_error(login, "login failed");
  return connection;
}

AmqpConnection::~AmqpConnection() {
  // A broker that no longer answers must not hold up the close for long.
  timeval close_tv = to_timeval(std::chrono::seconds(2));
  amqp_set_rpc_timeout(state_, &close_tv);
  amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(state_);
}

Result<amqp_channel_t> AmqpConnection::open_channel() {
  const amqp_channel_t channel = next_channel_++;
  amqp_channel_open(state_, channel);
  // Gives the outcome of the last synchronous call, so it must be read before another is made on
  // this connection. The methods below use the same pairing.
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return reply_error(reply, "cannot open a channel");
  return channel;
}

void AmqpConnection::close_channel(amqp_channel_t channel) {
  amqp_channel_close(state_, channel, AMQP_REPLY_SUCCESS);
}

// Repeating a declaration with the same kind and flags changes nothing. A mismatch with an
// existing exchange makes the broker close the channel, and the caller then needs a new one.
Result<void> AmqpConnection::declare_exchange(amqp_channel_t channel, const std::string& exchange,
                                              const std::string& kind) {
  amqp_exchange_declare(state_, channel, bytes_of(exchange), bytes_of(kind), /*passive=*/0,
                        /*durable=*/1, /*auto_delete=*/0, /*internal=*/0, amqp_empty_table);
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return reply_error(reply, "exchange.declare");
  return {};
}

// Gives the number of consumers the queue had at that moment, so a new queue gives 0.
Result<std::uint32_t> AmqpConnection::declare_queue(amqp_channel_t channel, const std::string& queue) {
  const amqp_queue_declare_ok_t* declared = amqp_queue_declare(
      state_, channel, bytes_of(queue), /*passive=*/0, /*durable=*/1, /*exclusive=*/0, /*auto_delete=*/0,
      amqp_empty_table);
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return reply_error(reply, "queue.declare");
  return declared != nullptr ? declared->consumer_count : 0;
}

// With both conditions off, the queue goes even if it holds messages or has consumers.
Result<void> AmqpConnection::delete_queue(amqp_channel_t channel, const std::string& queue) {
  amqp_queue_delete(state_, channel, bytes_of(queue), /*if_unused=*/0, /*if_empty=*/0);
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return reply_error(reply, "queue.delete");
  return {};
}

// Queue and exchange must exist already, or the broker closes the channel. Binding the same key
// twice has no further effect.
Result<void> AmqpConnection::bind_queue(amqp_channel_t channel, const std::string& queue,
                                        const std::string& exchange, const std::string& routing_key) {
  amqp_queue_bind(state_, channel, bytes_of(queue), bytes_of(exchange), bytes_of(routing_key),
                  amqp_empty_table);
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return reply_error(reply, "queue.bind");
  return {};
}

Result<StreamDeclared> AmqpConnection::declare_stream(amqp_channel_t channel, const std::string& stream,
                                                      const StreamArguments& arguments) {
  // A named string because text_entry borrows it: a temporary would be gone before the declare is
  // encoded.
  const std::string type = "stream";
  std::vector<amqp_table_entry_t> entries{text_entry(amqp_cstring_bytes("x-queue-type"), type)};
  if (arguments.max_length_bytes) entries.push_back(integer_entry("x-max-length-bytes", *arguments.max_length_bytes));
  if (arguments.max_segment_size_bytes) {
    entries.push_back(integer_entry("x-stream-max-segment-size-bytes", *arguments.max_segment_size_bytes));
  }
  if (arguments.max_age) entries.push_back(text_entry(amqp_cstring_bytes("x-max-age"), *arguments.max_age));
  // Points into the vector, so no entry may be added after this: growing could move them.
  const amqp_table_t table{static_cast<int>(entries.size()), entries.data()};
  amqp_queue_declare(state_, channel, bytes_of(stream), /*passive=*/0, /*durable=*/1, /*exclusive=*/0,
                     /*auto_delete=*/0, table);
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_);
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) return StreamDeclared::declared;
  // A refused declare closes the channel. The close is answered here because the library leaves
  // that to the caller, and this channel can no longer be used, whichever result is returned.
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    auto* close = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
    const std::string text = text_of(close->reply_text);
    amqp_channel_close_ok_t ok{};
    amqp_send_method(state_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    if (close->reply_code == AMQP_PRECONDITION_FAILED) {
      // The broker's text quotes the argument it objects to: 'x-queue-type' means that the name
      // belongs to another kind of queue, while 'x-max-age', for example, gives arguments_differ.
      return text.find("'x-queue-type'") != std::string::npos ? StreamDeclared::not_a_stream
                                                             : StreamDeclared::arguments_differ;
    }
    return Error{fmt::format("queue.declare: channel closed by the broker: {} {}", close->reply_code, text)};
  }
  return reply_error(reply, "queue.declare");
}

Result<void> AmqpConnection::consume(amqp_channel_t channel, const std::string& queue,
                                     std::uint16_t prefetch, std::optional<StreamStart> start) {
  // Must precede basic.consume, as the prefetch applies to consumers started afterwards. The
  // broker stops sending once this many deliveries are unacknowledged; 0 means no limit.
  amqp_basic_qos(state_, channel, 0, prefetch, /*global=*/0);
  amqp_rpc_reply_t qos = amqp_get_rpc_reply(state_);
  if (qos.reply_type != AMQP_RESPONSE_NORMAL) return reply_error(qos, "basic.qos");
  amqp_table_entry_t offset{};
  amqp_table_t arguments = amqp_empty_table;
  static const std::string first = "first", last = "last", next = "next";
  if (start) {
    switch (start->at) {
      case StreamStart::At::first: offset = text_entry(amqp_cstring_bytes("x-stream-offset"), first); break;
      case StreamStart::At::last: offset = text_entry(amqp_cstring_bytes("x-stream-offset"), last); break;
      case StreamStart::At::next: offset = text_entry(amqp_cstring_bytes("x-stream-offset"), next); break;
      // A number is sent as an integer and the named positions as text; RabbitMQ tells them apart
      // by the field's type.
      case StreamStart::At::offset: offset = integer_entry("x-stream-offset", start->offset); break;
    }
    arguments = amqp_table_t{1, &offset};
  }
  amqp_basic_consume(state_, channel, bytes_of(queue), amqp_empty_bytes, /*no_local=*/0,
                     /*no_ack=*/0, /*exclusive=*/0, arguments);
  amqp_rpc_reply_t consume = amqp_get_rpc_reply(state_);
  if (consume.reply_type != AMQP_RESPONSE_NORMAL) return reply_error(consume, "basic.consume");
  return {};
}

// Gives a finished message, NoDelivery on a time-out or ConsumeEnded. A message interrupted by a
// time-out stays in incoming_, and the next call goes on with it. The time-out starts anew for
// each frame: with 200 ms, three frames 150 ms apart still make one delivery after 450 ms.
ConsumeResult AmqpConnection::next_delivery(std::chrono::milliseconds timeout, std::size_t keep_body_bytes) {
  // Frame by frame rather than a whole message at once: a body larger than it may be is
  // dropped as its frames arrive, so that it never takes more than one frame of memory.
  const timeval tv = to_timeval(timeout);
  while (true) {
    amqp_maybe_release_buffers(state_);
    amqp_frame_t frame{};
    timeval wait = tv;
    const int status = amqp_simple_wait_frame_noblock(state_, &frame, &wait);
    if (status == AMQP_STATUS_TIMEOUT) return NoDelivery{};
    if (status != AMQP_STATUS_OK) {
      incoming_.reset();
      return ConsumeEnded{amqp_error_string2(status)};
    }
    // A message comes as a deliver method, a content header and then body frames. The tag needed
    // for ack is only in the method, so it is kept until the last fragment is in.
    if (frame.frame_type == AMQP_FRAME_METHOD && frame.payload.method.id == AMQP_BASIC_DELIVER_METHOD) {
      const auto* deliver = static_cast<const amqp_basic_deliver_t*>(frame.payload.method.decoded);
      incoming_ = Incoming{Delivery{{}, deliver->delivery_tag, frame.channel, 0, std::nullopt, {}}, false, 0};
      continue;
    }
    const bool content = frame.frame_type == AMQP_FRAME_HEADER || frame.frame_type == AMQP_FRAME_BODY;
    if (!content || !incoming_ || frame.channel != incoming_->delivery.channel) {
      if (frame.frame_type != AMQP_FRAME_METHOD) continue;  // a stray content frame
      ConsumeResult other = handle_other_frame(frame);
      if (std::holds_alternative<ConsumeEnded>(other)) incoming_.reset();
      if (!std::holds_alternative<NoDelivery>(other)) return other;
      continue;
    }
    Incoming& message = *incoming_;
    if (frame.frame_type == AMQP_FRAME_HEADER) {
      message.delivery.body_size = static_cast<std::size_t>(frame.payload.properties.body_size);
      if (const auto* properties = static_cast<const amqp_basic_properties_t*>(frame.payload.properties.decoded)) {
        read_headers(*properties, message.delivery);
      }
      // The header gives the size before the body arrives. With keep_body_bytes at 1000, a
      // 5000-byte message comes out with an empty body and body_size 5000, and can still be
      // acknowledged by its tag.
      message.keep = message.delivery.body_size <= keep_body_bytes;
      if (message.keep) message.delivery.body.reserve(message.delivery.body_size);
    } else {
      const amqp_bytes_t fragment = frame.payload.body_fragment;
      // Takes no more than is left: with 100 bytes announced and 90 received, a fragment of 20
      // counts as 10, so received cannot pass body_size and miss the equality below.
      const std::size_t taken = std::min(fragment.len, message.delivery.body_size - message.received);
      if (message.keep) message.delivery.body.append(static_cast<const char*>(fragment.bytes), taken);
      message.received += taken;
    }
    // Also true right after the header of an empty message, which has no body frames.
    if (message.received == message.delivery.body_size) {
      // message refers into incoming_, so the delivery is moved out before the reset.
      Delivery delivery = std::move(message.delivery);
      incoming_.reset();
      return delivery;
    }
  }
}

// Heartbeats belong to the connection, hence channel 0. Success means that the frame was written,
// not that the broker is answering.
Result<void> AmqpConnection::send_heartbeat() {
  amqp_frame_t heartbeat{};
  heartbeat.frame_type = AMQP_FRAME_HEARTBEAT;
  heartbeat.channel = 0;
  const int status = amqp_send_frame(state_, &heartbeat);
  if (status != AMQP_STATUS_OK) return Error{amqp_error_string2(status)};
  return {};
}

// next_delivery uses the outcome, while publish_confirmed only needs the close answered. The
// reason is copied into a string of its own, so it outlives the frame. A channel close is answered
// on its own channel, a connection close on channel 0.
ConsumeResult AmqpConnection::handle_other_frame(const amqp_frame_t& frame) {
  // A method other than a delivery: a close from the broker ends consuming; anything else
  // (a stray acknowledgement and the like) is passed over.
  switch (frame.payload.method.id) {
    case AMQP_CHANNEL_CLOSE_METHOD: {
      auto* close = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
      std::string reason = fmt::format("channel closed by the broker: {} {}", close->reply_code,
                                       text_of(close->reply_text));
      amqp_channel_close_ok_t ok{};
      amqp_send_method(state_, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      return ConsumeEnded{reason};
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      auto* close = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
      std::string reason = fmt::format("connection closed by the broker: {} {}", close->reply_code,
                                       text_of(close->reply_text));
      amqp_connection_close_ok_t ok{};
      amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      return ConsumeEnded{reason};
    }
    case AMQP_BASIC_CANCEL_METHOD:
      return ConsumeEnded{"consumer cancelled by the broker"};
    default:
      return NoDelivery{};
  }
}

// The broker does not reply to an ack, so success only means that it was written. Tags count per
// channel: pass the one the delivery came on. With multiple set, tag 7 also covers the earlier
// unacknowledged deliveries of that channel.
Result<void> AmqpConnection::ack(amqp_channel_t channel, std::uint64_t delivery_tag, bool multiple) {
  if (const int status = amqp_basic_ack(state_, channel, delivery_tag, multiple ? 1 : 0);
      status != AMQP_STATUS_OK) {
    return Error{amqp_error_string2(status)};
  }
  return {};
}

void AmqpConnection::set_timeouts(std::chrono::milliseconds timeout) {
  // At least 1 ms, as a zero time in SO_SNDTIMEO means no limit.
  timeval tv = to_timeval(std::max(timeout, std::chrono::milliseconds(1)));
  amqp_set_rpc_timeout(state_, &tv);
  const int fd = amqp_get_sockfd(state_);
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Result<void> AmqpConnection::select_confirms(amqp_channel_t channel) {
  amqp_confirm_select(state_, channel);
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return reply_error(reply, "confirm.select");
  // The broker numbers messages from 1 after confirm.select, and the number is not sent with the
  // publish, so this count must run in step with the broker's. There is one count per connection:
  // selecting confirms on a second channel would restart it for the first.
  next_publish_tag_ = 1;
  return {};
}

// Publishes the batch, then reads frames until each message is answered, the deadline passes or
// the channel or connection ends. The result has one entry per publication, in the same order.
// Frames of no use here are dropped, deliveries included, so a connection should not be consuming
// while it publishes this way.
std::vector<Confirmation> AmqpConnection::publish_confirmed(amqp_channel_t channel, const std::string& queue,
                                                            const std::vector<Publication>& publications,
                                                            std::chrono::steady_clock::time_point deadline) {
  std::vector<Confirmation> confirmations(publications.size(), Confirmation::unconfirmed);
  std::vector<bool> answered(publications.size(), false);
  // Index i in the batch has tag first_tag + i: with first_tag 4, three publications get 4, 5 and
  // 6.
  const std::uint64_t first_tag = next_publish_tag_;
  static const std::string json = "application/json";
  for (std::size_t i = 0; i < publications.size(); ++i) {
    std::vector<amqp_table_entry_t> headers;
    for (const auto& [key, value] : publications[i].headers) headers.push_back(text_entry(bytes_of(key), value));
    // The message id says which of the batch a returned message is.
    const std::string id = std::to_string(first_tag + i);
    amqp_basic_properties_t properties{};
    properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_HEADERS_FLAG |
                        AMQP_BASIC_MESSAGE_ID_FLAG;
    properties.content_type = bytes_of(json);
    properties.delivery_mode = 2;
    properties.headers = amqp_table_t{static_cast<int>(headers.size()), headers.data()};
    properties.message_id = bytes_of(id);
    // The default exchange routes by queue name. With mandatory set, a message that reaches no
    // queue is sent back; otherwise it would be dropped and still confirmed.
    const int status = amqp_basic_publish(state_, channel, amqp_empty_bytes, bytes_of(queue), /*mandatory=*/1,
                                          /*immediate=*/0, &properties, bytes_of(publications[i].body));
    if (status != AMQP_STATUS_OK) return confirmations;
    ++next_publish_tag_;
  }
  std::size_t waiting = publications.size();
  std::optional<std::size_t> returning;  // the message whose content follows a basic.return
  std::size_t return_bytes_left = 0;
  auto answer = [&](std::size_t index, Confirmation confirmation) {
    // Counts each message once: after an ack for 5 alone, an ack for 6 with multiple must not
    // lower waiting for 5 again.
    if (index >= answered.size() || answered[index]) return;
    // A returned message is confirmed after its return: it stays returned.
    confirmations[index] = confirmations[index] == Confirmation::returned && confirmation == Confirmation::confirmed
                               ? Confirmation::returned
                               : confirmation;
    answered[index] = true;
    --waiting;
  };
  while (waiting > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Nothing of an earlier frame is used past it: the pool's memory is given back.
    if (!returning) amqp_maybe_release_buffers(state_);
    timeval wait = to_timeval(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    amqp_frame_t frame{};
    if (amqp_simple_wait_frame_noblock(state_, &frame, &wait) != AMQP_STATUS_OK) break;
    // Comes on channel 0, so it has to be caught before the channel filter below.
    if (frame.frame_type == AMQP_FRAME_METHOD && frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
      handle_other_frame(frame);
      return confirmations;
    }
    if (frame.channel != channel) continue;
    if (frame.frame_type == AMQP_FRAME_HEADER && returning) {
      return_bytes_left = static_cast<std::size_t>(frame.payload.properties.body_size);
      const auto* properties = static_cast<const amqp_basic_properties_t*>(frame.payload.properties.decoded);
      if (properties != nullptr && (properties->_flags & AMQP_BASIC_MESSAGE_ID_FLAG)) {
        const std::string id = text_of(properties->message_id);
        const std::uint64_t tag = std::strtoull(id.c_str(), nullptr, 10);
        // An id that is no number reads as 0 and falls below first_tag, which is at least 1 after
        // select_confirms; ids of an earlier batch drop out the same way. The first comparison
        // also keeps the subtraction from wrapping.
        if (tag >= first_tag && tag - first_tag < confirmations.size()) {
          // Not yet counted as answered: the broker's ack follows the return.
          confirmations[tag - first_tag] = Confirmation::returned;
        }
      }
      // A returned message without a body has no body frame to end it.
      if (return_bytes_left == 0) returning.reset();
      continue;
    }
    if (frame.frame_type == AMQP_FRAME_BODY && returning) {
      return_bytes_left -= std::min(return_bytes_left, frame.payload.body_fragment.len);
      if (return_bytes_left == 0) returning.reset();
      continue;
    }
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    switch (frame.payload.method.id) {
      case AMQP_BASIC_RETURN_METHOD:
        // Only whether this holds a value is used; the message id in the header that follows says
        // which message it is.
        returning = 0;
        break;
      case AMQP_BASIC_ACK_METHOD:
      case AMQP_BASIC_NACK_METHOD: {
        std::uint64_t tag = 0;
        bool multiple = false;
        Confirmation said = Confirmation::confirmed;
        if (frame.payload.method.id == AMQP_BASIC_ACK_METHOD) {
          const auto* ack = static_cast<const amqp_basic_ack_t*>(frame.payload.method.decoded);
          tag = ack->delivery_tag;
          multiple = ack->multiple != 0;
        } else {
          const auto* nack = static_cast<const amqp_basic_nack_t*>(frame.payload.method.decoded);
          tag = nack->delivery_tag;
          multiple = nack->multiple != 0;
          said = Confirmation::nacked;
        }
        // A late answer to an earlier batch, for which the subtraction below would wrap.
        if (tag < first_tag) break;
        const std::size_t last = static_cast<std::size_t>(tag - first_tag);
        // With first_tag 4, an ack for 5 gives last = 1: alone it settles index 1, with multiple
        // indexes 0 and 1. The size check stops a tag beyond the batch.
        for (std::size_t i = multiple ? 0 : last; i <= last && i < confirmations.size(); ++i) answer(i, said);
        break;
      }
      case AMQP_CHANNEL_CLOSE_METHOD:
      case AMQP_CONNECTION_CLOSE_METHOD:
        handle_other_frame(frame);
        return confirmations;
      default:
        break;
    }
  }
  // Without the broker's word the message is neither known to be stored nor refused.
  for (std::size_t i = 0; i < confirmations.size(); ++i) {
    // This also takes back a returned mark whose ack did not come in time.
    if (!answered[i]) confirmations[i] = Confirmation::unconfirmed;
  }
  return confirmations;
}

int AmqpConnection::socket_fd() const { return amqp_get_sockfd(state_); }

// Bytes already read, or frames queued while a reply was awaited, no longer make the socket
// readable. A caller that polls socket_fd must ask this first, or it may sleep with data already
// here.
bool AmqpConnection::has_buffered_data() const {
  return amqp_data_in_buffer(state_) || amqp_frames_enqueued(state_);
}

}  // namespace tidewire::amqp
