#pragma once
/// Publishes broadcasts to the fleet's stream, over a connection of its own with publisher
/// confirms: a coroutine asks, the publisher's thread publishes what came meanwhile in one
/// go and waits for the broker's word on each, and each answer goes home. A broadcast the
/// broker has not confirmed within `confirm_timeout` of being asked is `unconfirmed`, and
/// the connection is dropped (the next broadcast opens another). Thread-safe.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/amqp/amqp_connection.hpp"
#include "store/blocking_executor.hpp"
#include "store/queued_requests.hpp"

namespace tidewire::fleet {

class BroadcastPublisher {
 public:
  static constexpr std::chrono::seconds confirm_timeout{3};
  /// Broadcasts published in one go at most.
  static constexpr std::size_t batch_size = 64;
  /// A connection idle this long is opened anew: nothing keeps its heartbeats going
  /// between broadcasts, and the broker closes it after two missed ones (30 s each).
  static constexpr std::chrono::seconds idle_reopen{20};

  BroadcastPublisher(std::string url, std::string stream);
  ~BroadcastPublisher();
  BroadcastPublisher(const BroadcastPublisher&) = delete;
  BroadcastPublisher& operator=(const BroadcastPublisher&) = delete;

  /// Publishes `publication` to the stream; what the broker said of it.
  boost::asio::awaitable<amqp::Confirmation> publish(amqp::Publication publication);

  /// From now on broadcasts are answered `unconfirmed` without being published. Returns
  /// at once.
  void request_stop();
  /// Waits until no publication is under way, or until `deadline`; whether none is.
  bool wait_stopped(std::chrono::steady_clock::time_point deadline);

 private:
  struct Request {
    amqp::Publication publication;
    std::chrono::steady_clock::time_point deadline;
    AnswerHome<amqp::Confirmation> home;
  };
  /// Publishes batches until none is waiting; on the publisher's thread.
  void drain();
  /// The connection and its channel in confirm mode, opened when there is none (or when
  /// it has been idle long enough for the broker to give up on its heartbeats), within
  /// `deadline`.
  bool connect(std::chrono::steady_clock::time_point deadline);

  std::string url_;
  std::string stream_;
  MeanwhileQueue<Request> queue_;
  // The publisher thread's own.
  std::unique_ptr<amqp::AmqpConnection> connection_;
  amqp_channel_t channel_ = 0;
  std::chrono::steady_clock::time_point last_used_{};
  // Last, so that it is destroyed first: its thread uses the members above.
  BlockingExecutor executor_{1};
};

}  // namespace tidewire::fleet
