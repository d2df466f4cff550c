#pragma once
/// A blocking AMQP publisher for the keyed and ingestion runs: one connection, one channel,
/// persistent messages to a fanout exchange.

#include <memory>
#include <string>
#include <string_view>

namespace tidewire::bench {

class AmqpPublisher {
 public:
  /// Connects to `url` (amqp://user:pass@host:port/vhost); throws std::runtime_error.
  AmqpPublisher(const std::string& url, std::string exchange);
  ~AmqpPublisher();
  AmqpPublisher(const AmqpPublisher&) = delete;
  AmqpPublisher& operator=(const AmqpPublisher&) = delete;

  /// Throws std::runtime_error when the broker refuses or the connection is lost.
  void publish(std::string_view body);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tidewire::bench
