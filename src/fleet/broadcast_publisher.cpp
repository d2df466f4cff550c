#include "fleet/broadcast_publisher.hpp"

#include <algorithm>

#include "common/log_targets.hpp"
#include "common/logging.hpp"

namespace tidewire::fleet {
namespace {

auto logger() {
  static const auto instance = logging::logger_for(log_targets::broadcast_handler);
  return instance;
}

}  // namespace

BroadcastPublisher::BroadcastPublisher(std::string url, std::string stream)
    : url_(std::move(url)), stream_(std::move(stream)) {}

BroadcastPublisher::~BroadcastPublisher() {
  request_stop();
  wait_stopped(std::chrono::steady_clock::now() + confirm_timeout);
}

boost::asio::awaitable<amqp::Confirmation> BroadcastPublisher::publish(amqp::Publication publication) {
  const auto deadline = std::chrono::steady_clock::now() + confirm_timeout;
  return wait_for_answer<amqp::Confirmation>(
      [this, publication = std::move(publication), deadline](AnswerHome<amqp::Confirmation> home) mutable {
        if (queue_.add(Request{std::move(publication), deadline, std::move(home)})) {
          executor_.post([this] { drain(); });
        }
      });
}

bool BroadcastPublisher::connect(std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (connection_ && now - last_used_ >= idle_reopen) connection_.reset();
  if (connection_) return true;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  if (left.count() <= 0) return false;
  Result<std::unique_ptr<amqp::AmqpConnection>> opened = amqp::AmqpConnection::open(url_, false, left);
  if (opened) (*opened)->set_timeouts(std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now()));
  Result<amqp_channel_t> channel = opened ? (*opened)->open_channel() : Result<amqp_channel_t>(opened.error());
  Result<void> confirming = channel ? (*opened)->select_confirms(*channel) : Result<void>(channel.error());
  if (!confirming) {
    logger()->error("Failed to open the broadcast publisher's connection: {}", confirming.error().message);
    return false;
  }
  connection_ = std::move(*opened);
  channel_ = *channel;
  last_used_ = std::chrono::steady_clock::now();
  return true;
}

void BroadcastPublisher::drain() {
  for (;;) {
    std::vector<Request> batch = queue_.take(batch_size);
    if (batch.empty()) return;
    // A broadcast whose time is up is answered without being published; the others go
    // together, each given until its own deadline at most (the latest of them).
    const auto now = std::chrono::steady_clock::now();
    std::vector<AnswerHome<amqp::Confirmation>> homes, late_homes;
    std::vector<amqp::Publication> publications;
    auto deadline = now;
    for (Request& request : batch) {
      if (request.deadline <= now || executor_.stopping()) {
        late_homes.push_back(std::move(request.home));
        continue;
      }
      homes.push_back(std::move(request.home));
      publications.push_back(std::move(request.publication));
      deadline = std::max(deadline, request.deadline);
    }
    std::vector<amqp::Confirmation> late(late_homes.size(), amqp::Confirmation::unconfirmed);
    post_answers_home(late_homes, late);
    if (homes.empty()) continue;
    std::vector<amqp::Confirmation> answers(homes.size(), amqp::Confirmation::unconfirmed);
    if (connect(deadline) && std::chrono::steady_clock::now() < deadline) {
      connection_->set_timeouts(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      answers = connection_->publish_confirmed(channel_, stream_, publications, deadline);
      last_used_ = std::chrono::steady_clock::now();
      if (std::find(answers.begin(), answers.end(), amqp::Confirmation::unconfirmed) != answers.end()) {
        // The broker's word may still come, on a connection whose state is unknown now.
        connection_.reset();
      }
    }
    post_answers_home(homes, answers);
  }
}

void BroadcastPublisher::request_stop() { executor_.request_stop(); }

bool BroadcastPublisher::wait_stopped(std::chrono::steady_clock::time_point deadline) {
  return executor_.wait_idle(deadline);
}

}  // namespace tidewire::fleet
