#include "amqp_publisher.hpp"

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <stdexcept>
#include <vector>

namespace tidewire::bench {

struct AmqpPublisher::State {
  amqp_connection_state_t connection = amqp_new_connection();
  std::string exchange;
  ~State() {
    amqp_channel_close(connection, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(connection, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(connection);
  }
};

namespace {

void check_reply(const amqp_rpc_reply_t& reply, const char* what) {
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    throw std::runtime_error(std::string("AMQP ") + what + " failed");
  }
}

}  // namespace

AmqpPublisher::AmqpPublisher(const std::string& url, std::string exchange)
    : state_(std::make_unique<State>()) {
  state_->exchange = std::move(exchange);
  std::vector<char> text(url.begin(), url.end());
  text.push_back('\0');
  amqp_connection_info info{};
  if (amqp_parse_url(text.data(), &info) != AMQP_STATUS_OK) throw std::runtime_error("bad AMQP URL");
  amqp_socket_t* socket = amqp_tcp_socket_new(state_->connection);
  if (socket == nullptr || amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK) {
    throw std::runtime_error("cannot reach the AMQP broker");
  }
  check_reply(amqp_login(state_->connection, info.vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN,
                         info.user, info.password),
              "login");
  amqp_channel_open(state_->connection, 1);
  check_reply(amqp_get_rpc_reply(state_->connection), "channel open");
  amqp_exchange_declare(state_->connection, 1, amqp_cstring_bytes(state_->exchange.c_str()),
                        amqp_cstring_bytes("fanout"), 0, 1, 0, 0, amqp_empty_table);
  check_reply(amqp_get_rpc_reply(state_->connection), "exchange declare");
}

AmqpPublisher::~AmqpPublisher() = default;

void AmqpPublisher::publish(std::string_view body) {
  amqp_basic_properties_t properties{};
  properties._flags = AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_CONTENT_TYPE_FLAG;
  properties.delivery_mode = 2;
  properties.content_type = amqp_cstring_bytes("application/json");
  amqp_bytes_t bytes{body.size(), const_cast<char*>(body.data())};
  const int status = amqp_basic_publish(state_->connection, 1,
                                        amqp_cstring_bytes(state_->exchange.c_str()),
                                        amqp_cstring_bytes(""), 0, 0, &properties, bytes);
  if (status != AMQP_STATUS_OK) throw std::runtime_error("AMQP publish failed");
}

}  // namespace tidewire::bench
