/*
 * Sets up an exchange, a queue and their binding, then hands the connection to a stream whose own
 * thread does all the network work. Deliveries travel from `run` through `push` into `items_`,
 * where `next` and `take_ready` pick them up; acknowledgements travel back through `acks_`. Both
 * queues, the byte count and the flags are guarded by `mutex_`, while the stream's `connection_`
 * is used by its thread alone and needs no lock. Callers reach a sleeping thread through the
 * eventfd, and the thread reaches a waiting caller through `item_ready_`.
 */
#include "common/amqp/amqp_consumer.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tidewire::amqp {
namespace {

constexpr std::string_view prefix = "[AmqpConsumerClient]";
/// Longest sleep of the connection thread: heartbeats (every 15 s) need a call sooner.
constexpr int idle_poll_ms = 1000;

}  // namespace

DeliveryStream::DeliveryStream(std::unique_ptr<AmqpConnection> connection, StreamLimits limits)
    : connection_(std::move(connection)), limits_(limits), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Started in the body, once every member is initialised, because `run` uses them at once.
  thread_ = std::thread([this] { run(); });
}

DeliveryStream::~DeliveryStream() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_connection_thread();
  // The thread polls `wake_fd_`, so it has to finish before the descriptor is closed.
  thread_.join();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void DeliveryStream::wake_connection_thread() {
  const std::uint64_t one = 1;
  // The eventfd adds up writes until they are read, so a wake sent before the thread polls is not
  // lost and several merge: three acknowledgements may leave a count of 3, cleared by one read.
  [[maybe_unused]] auto written = write(wake_fd_, &one, sizeof one);
}

void DeliveryStream::push(StreamItem item) {
  {
    std::lock_guard lock(mutex_);
    if (const auto* delivery = std::get_if<Delivery>(&item)) queued_bytes_ += delivery->body.size();
    items_.push_back(std::move(item));
  }
  item_ready_.notify_all();
}

void DeliveryStream::run() {
  bool made_progress = false;
  while (true) {
    std::vector<PendingAck> acks;
    bool stopping = false;
    bool full = false;
    {
      std::lock_guard lock(mutex_);
      acks.swap(acks_);
      stopping = stop_;
      // Checked before a read, so the total can pass the limit by one body: with a limit of 100
      // and 90 queued, a body of 50 still comes in and makes 140.
      full = queued_bytes_ >= limits_.max_queued_bytes;
    }
    // Acknowledgements asked for before the stop still go out.
    send_acks(acks);
    if (stopping) break;
    if (full) {
      // The consumer has enough to do: leave the rest with the broker until it takes some
      // (it wakes this thread), and tell the broker meanwhile that the connection lives.
      pollfd wake{wake_fd_, POLLIN, 0};
      poll(&wake, 1, idle_poll_ms);
      if (wake.revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto read_bytes = read(wake_fd_, &count, sizeof count);
      }
      if (!connection_->send_heartbeat()) {
        push(StreamEnd{"the AMQP connection is lost"});
        break;
      }
      continue;
    }

    // Wait for the broker or for an acknowledgement to send, unless frames are buffered.
    if (!made_progress || !connection_->has_buffered_data()) {
      // After a call that gave no delivery the thread sleeps here even with data buffered;
      // otherwise a delivery still arriving in parts could keep the loop spinning.
      pollfd fds[2] = {{connection_->socket_fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      poll(fds, 2, idle_poll_ms);
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto read_bytes = read(wake_fd_, &count, sizeof count);
      }
    }
    // A call with no wait: reads what arrived and sends a heartbeat when one is due.
    ConsumeResult result = connection_->next_delivery(std::chrono::milliseconds(0), limits_.max_body_bytes);
    made_progress = false;
    if (auto* delivery = std::get_if<Delivery>(&result)) {
      made_progress = true;
      push(std::move(*delivery));
    } else if (auto* ended = std::get_if<ConsumeEnded>(&result)) {
      push(StreamEnd{ended->reason});
      // `push` locks the same mutex, which is not recursive, so this lock comes after it.
      std::lock_guard lock(mutex_);
      ended_ = true;
      break;
    }
  }
  // Acknowledgements asked for after the end cannot be sent any more.
  std::vector<PendingAck> unsent;
  {
    std::lock_guard lock(mutex_);
    // Emptying the list and setting `ended_` under one lock leaves no gap: an acknowledgement is
    // either in `unsent`, or its `ack` call sees `ended_` and fails it directly.
    unsent.swap(acks_);
    ended_ = true;
  }
  for (PendingAck& ack : unsent) {
    if (ack.failed) ack.failed(Error{"the AMQP connection is closed"});
  }
  connection_.reset();
}

void DeliveryStream::send_acks(std::vector<PendingAck>& acks) {
  for (PendingAck& ack : acks) {
    // Runs without `mutex_` held, so `failed` may itself call `ack`; one failure does not stop the
    // rest from being tried.
    Result<void> sent = connection_->ack(ack.channel, ack.tag);
    if (!sent && ack.failed) ack.failed(sent.error());
  }
}

std::optional<StreamItem> DeliveryStream::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // `interrupted_` is never reset, so after an interrupt this still hands out items already queued
  // but no longer waits when there are none.
  item_ready_.wait_for(lock, timeout, [&] { return !items_.empty() || interrupted_; });
  if (items_.empty()) return std::nullopt;
  StreamItem item = std::move(items_.front());
  items_.pop_front();
  if (const auto* delivery = std::get_if<Delivery>(&item)) {
    const bool was_full = queued_bytes_ >= limits_.max_queued_bytes;
    queued_bytes_ -= delivery->body.size();
    lock.unlock();
    if (was_full) wake_connection_thread();
  }
  return item;
}

std::vector<Delivery> DeliveryStream::take_ready(std::size_t max, std::size_t max_bytes) {
  std::vector<Delivery> taken;
  std::size_t bytes = 0;
  std::unique_lock lock(mutex_);
  const bool was_full = queued_bytes_ >= limits_.max_queued_bytes;
  // An end or an error stays for `next`: the stream has not ended while deliveries before
  // it are still in hand.
  while (!items_.empty() && taken.size() < max) {
    auto* delivery = std::get_if<Delivery>(&items_.front());
    // The first delivery is taken whatever its size, so that an oversized one cannot hold up a
    // caller that uses only this method. With `max_bytes` 100, bodies of 60, 30 and 20 give the
    // first two, since 90 + 20 is over.
    if (delivery == nullptr || (!taken.empty() && bytes + delivery->body.size() > max_bytes)) break;
    bytes += delivery->body.size();
    queued_bytes_ -= delivery->body.size();
    taken.push_back(std::move(*delivery));
    items_.pop_front();
  }
  const bool room = was_full && queued_bytes_ < limits_.max_queued_bytes;
  lock.unlock();
  if (room) wake_connection_thread();
  return taken;
}

void DeliveryStream::interrupt() {
  {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
  }
  item_ready_.notify_all();
}

std::size_t DeliveryStream::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return queued_bytes_;
}

bool DeliveryStream::ended() const {
  std::lock_guard lock(mutex_);
  // A queued end item still counts as something to read, so this turns true only after the
  // consumer has taken it.
  return ended_ && items_.empty();
}

void DeliveryStream::ack(const Delivery& delivery, AckFailed failed) {
  {
    std::unique_lock lock(mutex_);
    if (!ended_) {
      acks_.push_back(PendingAck{delivery.channel, delivery.delivery_tag, std::move(failed)});
      lock.unlock();
      wake_connection_thread();
      return;
    }
  }
  if (failed) failed(Error{"the AMQP connection is closed"});
}

Result<amqp_channel_t> AmqpConsumer::get_channel() {
  if (!connection_) {
    Result<std::unique_ptr<AmqpConnection>> opened = AmqpConnection::open(url_);
    if (!opened) return std::move(opened).error();
    connection_ = std::move(*opened);
  }
  return connection_->open_channel();
}

Result<std::unique_ptr<AmqpConsumer>> AmqpConsumer::create(const std::string& kind,
                                                           const std::string& url,
                                                           const std::string& exchange,
                                                           const std::string& queue,
                                                           const std::string& routing_key) {
  std::unique_ptr<AmqpConsumer> consumer(new AmqpConsumer(url, exchange, queue));

  Result<amqp_channel_t> channel = consumer->get_channel();
  // A failed `get_channel` is passed on as the step's own error, so a broker that cannot be
  // reached is reported under this step.
  Result<void> step = channel ? consumer->connection_->declare_exchange(*channel, exchange, kind)
                              : Result<void>(channel.error());
  if (!step) return Error{fmt::format("{} Failed to declare exchange: {}", prefix, step.error().message)};
  consumer->connection_->close_channel(*channel);

  channel = consumer->get_channel();
  Result<std::uint32_t> declared =
      channel ? consumer->connection_->declare_queue(*channel, queue) : Result<std::uint32_t>(channel.error());
  if (!declared) {
    return Error{fmt::format("{} Failed to create consumer queue: {}", prefix, declared.error().message)};
  }
  consumer->consumers_at_declare_ = *declared;
  consumer->connection_->close_channel(*channel);

  channel = consumer->get_channel();
  step = channel ? consumer->connection_->bind_queue(*channel, queue, exchange, routing_key)
                 : Result<void>(channel.error());
  if (!step) {
    return Error{fmt::format("{} Failed to bind queue: {} to routing key: {}", prefix, queue, routing_key)};
  }
  consumer->connection_->close_channel(*channel);
  return consumer;
}

Result<std::unique_ptr<DeliveryStream>> AmqpConsumer::get_consumer(std::uint16_t prefetch, StreamLimits limits) {
  Result<amqp_channel_t> channel = get_channel();
  if (!channel) return std::move(channel).error();
  Result<void> consuming = connection_->consume(*channel, queue_, prefetch);
  if (!consuming) return std::move(consuming).error();
  // Moving `connection_` out leaves it null, so a later call opens a fresh connection in
  // `get_channel` rather than sharing the stream's.
  return std::make_unique<DeliveryStream>(std::move(connection_), limits);
}

}  // namespace tidewire::amqp
