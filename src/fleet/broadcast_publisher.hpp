#pragma once
/// Publishes broadcasts to the fleet's stream, over a connection of its own with publisher
/// confirms: a coroutine asks, the publisher's thread publishes what came meanwhile in one
/// go and waits for the broker's word on each, and each answer goes home. A broadcast the
/// broker has not confirmed within `confirm_timeout` of being asked is `unconfirmed`, and
/// the connection is dropped (the next broadcast opens another). Published faster than the
/// instance reads them back, broadcasts are paced: with `max_unread` of its own published
/// and not yet read back from the stream, the next waits for its consumer, `longest_pace` at
/// most, so that a flood waits in its publishers rather than on the stream in front of every
/// event. A confirmed broadcast is answered once its instance has read it back (as a lone
/// instance answers once its broadcast is stored and sent), or after `answer_wait()`.
/// Thread-safe.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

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
  /// Own broadcasts published and not read back, past which the next waits; how long at
  /// most; and how long one not read back counts (its consumer may have stopped).
  static constexpr std::size_t max_unread = 64;
  static constexpr std::chrono::milliseconds longest_pace{1000};
  static constexpr std::chrono::seconds unread_counts_for{5};
  /// How long an answer waits for its broadcast's read back after the confirmation: a few
  /// times what one takes to come back on an idle fleet, so that a slow read (a broker busy
  /// with replays) costs an operator's broadcast little; but with `flood_unread` or more of
  /// this instance's own unread, a flood, up to `longest_pace`, so that its publishers go
  /// at the pace the fleet stores and sends them.
  static constexpr std::chrono::milliseconds longest_read_back{30};
  static constexpr std::size_t flood_unread = 16;

  BroadcastPublisher(std::string url, std::string stream);
  ~BroadcastPublisher();
  BroadcastPublisher(const BroadcastPublisher&) = delete;
  BroadcastPublisher& operator=(const BroadcastPublisher&) = delete;

  /// Publishes `publication`, the broadcast `id`, to the stream; what the broker said of it.
  boost::asio::awaitable<amqp::Confirmation> publish(amqp::Publication publication, std::string id);
  /// This instance's consumer has read the broadcast `id` back from the stream (any
  /// instance's: those not published here are passed over). Returns at once.
  void read_back(const std::string& id);
  /// How many of this instance's broadcasts are published and not read back.
  std::size_t unread() const;
  /// How long the answer to a broadcast confirmed now waits for its read back.
  std::chrono::milliseconds answer_wait() const;
  /// Waits until the confirmed broadcast `id` is read back, `longest` at most; whether it
  /// was. On the calling coroutine's executor.
  boost::asio::awaitable<bool> read_back_within(std::string id, std::chrono::milliseconds longest);

  /// From now on broadcasts are answered `unconfirmed` without being published. Returns
  /// at once.
  void request_stop();
  /// Waits until no publication is under way, or until `deadline`; whether none is.
  bool wait_stopped(std::chrono::steady_clock::time_point deadline);

 private:
  struct Request {
    amqp::Publication publication;
    std::string id;
    std::chrono::steady_clock::time_point asked;
    std::chrono::steady_clock::time_point deadline;
    AnswerHome<amqp::Confirmation> home;
  };
  /// Publishes batches until none is waiting; on the publisher's thread.
  void drain();
  /// The connection and its channel in confirm mode, opened when there is none (or when
  /// it has been idle long enough for the broker to give up on its heartbeats), within
  /// `deadline`.
  bool connect(std::chrono::steady_clock::time_point deadline);
  /// Waits until fewer than `max_unread` are unread, or until `until`, or a stop.
  void wait_for_room(std::chrono::steady_clock::time_point until);
  /// Forgets the unread ones past `unread_counts_for`; under `pace_mutex_`.
  void forget_old_unread(std::chrono::steady_clock::time_point now);

  std::string url_;
  std::string stream_;
  MeanwhileQueue<Request> queue_;
  // The publisher thread's own.
  std::unique_ptr<amqp::AmqpConnection> connection_;
  amqp_channel_t channel_ = 0;
  std::chrono::steady_clock::time_point last_used_{};
  // Own broadcasts under way or published and not read back, by id, since when.
  mutable std::mutex pace_mutex_;
  std::condition_variable room_;
  struct Unread {
    std::chrono::steady_clock::time_point since;
    // The answer's wait, ended early when the broadcast is read back; not owned here (its
    // loop may be gone first).
    std::weak_ptr<boost::asio::steady_timer> waiter;
  };
  std::map<std::string, Unread> unread_;
  bool stopped_ = false;
  // Last, so that it is destroyed first: its thread uses the members above.
  BlockingExecutor executor_{1};
};

}  // namespace tidewire::fleet
