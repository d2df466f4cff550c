#include "common/amqp/amqp_connection.hpp"

#include <algorithm>
#include <variant>

#include <sys/time.h>

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "common/helpers/redact.hpp"

namespace tidewire::amqp {
namespace {

constexpr int heartbeat_seconds = 30;
constexpr int frame_max = 131072;
constexpr std::chrono::seconds connect_timeout{10};
constexpr std::chrono::seconds rpc_timeout{30};

amqp_bytes_t bytes_of(const std::string& text) {
  return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

std::string text_of(const amqp_bytes_t& bytes) {
  return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

timeval to_timeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

}  // namespace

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

Result<std::unique_ptr<AmqpConnection>> AmqpConnection::open(const std::string& url) {
  std::string buffer = url;  // amqp_parse_url writes into its argument
  amqp_connection_info info{};
  amqp_default_connection_info(&info);
  if (const int status = amqp_parse_url(buffer.data(), &info); status != AMQP_STATUS_OK) {
    return Error{fmt::format("invalid AMQP URL {}: {}", redact_url_credentials(url),
                             amqp_error_string2(status))};
  }
  amqp_connection_state_t state = amqp_new_connection();
  if (state == nullptr) return Error{"cannot allocate an AMQP connection"};
  std::unique_ptr<AmqpConnection> connection(new AmqpConnection(state));

  amqp_socket_t* socket = nullptr;
  if (info.ssl) {
    socket = amqp_ssl_socket_new(state);
    if (socket != nullptr) {
      // Verify the broker against the system's certificate authorities.
      SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket)));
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
  timeval handshake_tv = to_timeval(connect_timeout);
  amqp_set_handshake_timeout(state, &handshake_tv);
  timeval rpc_tv = to_timeval(rpc_timeout);
  amqp_set_rpc_timeout(state, &rpc_tv);
  amqp_rpc_reply_t login = amqp_login(state, info.vhost, 0, frame_max, heartbeat_seconds,
                                      AMQP_SASL_METHOD_PLAIN, info.user, info.password);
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
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return reply_error(reply, "cannot open a channel");
  return channel;
}

void AmqpConnection::close_channel(amqp_channel_t channel) {
  amqp_channel_close(state_, channel, AMQP_REPLY_SUCCESS);
}

Result<void> AmqpConnection::declare_exchange(amqp_channel_t channel, const std::string& exchange,
                                              const std::string& kind) {
  amqp_exchange_declare(state_, channel, bytes_of(exchange), bytes_of(kind), /*passive=*/0,
                        /*durable=*/1, /*auto_delete=*/0, /*internal=*/0, amqp_empty_table);
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return reply_error(reply, "exchange.declare");
  return {};
}

Result<std::uint32_t> AmqpConnection::declare_queue(amqp_channel_t channel, const std::string& queue) {
  const amqp_queue_declare_ok_t* declared = amqp_queue_declare(
      state_, channel, bytes_of(queue), /*passive=*/0, /*durable=*/1, /*exclusive=*/0, /*auto_delete=*/0,
      amqp_empty_table);
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return reply_error(reply, "queue.declare");
  return declared != nullptr ? declared->consumer_count : 0;
}

Result<void> AmqpConnection::bind_queue(amqp_channel_t channel, const std::string& queue,
                                        const std::string& exchange, const std::string& routing_key) {
  amqp_queue_bind(state_, channel, bytes_of(queue), bytes_of(exchange), bytes_of(routing_key),
                  amqp_empty_table);
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return reply_error(reply, "queue.bind");
  return {};
}

Result<void> AmqpConnection::consume(amqp_channel_t channel, const std::string& queue,
                                     std::uint16_t prefetch) {
  amqp_basic_qos(state_, channel, 0, prefetch, /*global=*/0);
  amqp_rpc_reply_t qos = amqp_get_rpc_reply(state_);
  if (qos.reply_type != AMQP_RESPONSE_NORMAL) return reply_error(qos, "basic.qos");
  amqp_basic_consume(state_, channel, bytes_of(queue), amqp_empty_bytes, /*no_local=*/0,
                     /*no_ack=*/0, /*exclusive=*/0, amqp_empty_table);
  amqp_rpc_reply_t consume = amqp_get_rpc_reply(state_);
  if (consume.reply_type != AMQP_RESPONSE_NORMAL) return reply_error(consume, "basic.consume");
  return {};
}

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
    if (frame.frame_type == AMQP_FRAME_METHOD && frame.payload.method.id == AMQP_BASIC_DELIVER_METHOD) {
      const auto* deliver = static_cast<const amqp_basic_deliver_t*>(frame.payload.method.decoded);
      incoming_ = Incoming{Delivery{{}, deliver->delivery_tag, frame.channel, 0}, false, 0};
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
      message.keep = message.delivery.body_size <= keep_body_bytes;
      if (message.keep) message.delivery.body.reserve(message.delivery.body_size);
    } else {
      const amqp_bytes_t fragment = frame.payload.body_fragment;
      const std::size_t taken = std::min(fragment.len, message.delivery.body_size - message.received);
      if (message.keep) message.delivery.body.append(static_cast<const char*>(fragment.bytes), taken);
      message.received += taken;
    }
    if (message.received == message.delivery.body_size) {
      Delivery delivery = std::move(message.delivery);
      incoming_.reset();
      return delivery;
    }
  }
}

Result<void> AmqpConnection::send_heartbeat() {
  amqp_frame_t heartbeat{};
  heartbeat.frame_type = AMQP_FRAME_HEARTBEAT;
  heartbeat.channel = 0;
  const int status = amqp_send_frame(state_, &heartbeat);
  if (status != AMQP_STATUS_OK) return Error{amqp_error_string2(status)};
  return {};
}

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

Result<void> AmqpConnection::ack(amqp_channel_t channel, std::uint64_t delivery_tag) {
  if (const int status = amqp_basic_ack(state_, channel, delivery_tag, /*multiple=*/0);
      status != AMQP_STATUS_OK) {
    return Error{amqp_error_string2(status)};
  }
  return {};
}

int AmqpConnection::socket_fd() const { return amqp_get_sockfd(state_); }

bool AmqpConnection::has_buffered_data() const {
  return amqp_data_in_buffer(state_) || amqp_frames_enqueued(state_);
}

}  // namespace tidewire::amqp
