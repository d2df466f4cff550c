/*
 * Publishes broadcasts to a stream with broker confirmations, and holds back while too many of its
 * own have not been read back. `publish` queues a request; `drain`, run by `executor_`, takes
 * batches, waits for room, publishes and posts the answers home. `unread_` ties the two sides
 * together under `pace_mutex_`: `drain` adds ids, `read_back` removes them and wakes whoever
 * waits. The connection fields have no lock, so drains must not overlap.
 */
#include "fleet/broadcast_publisher.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
  // Stopping first ends a wait for room, so a drain in progress does not spend the time given on
  // pacing.
  request_stop();
  wait_stopped(std::chrono::steady_clock::now() + confirm_timeout);
}

boost::asio::awaitable<amqp::Confirmation> BroadcastPublisher::publish(amqp::Publication publication, std::string id) {
  // This is a plain function, not a coroutine, so the clock is read at the call and not at the
  // first await; time spent in the queue counts against the deadline.
  const auto asked = std::chrono::steady_clock::now();
  return wait_for_answer<amqp::Confirmation>(
      [this, publication = std::move(publication), id = std::move(id), asked](AnswerHome<amqp::Confirmation> home) mutable {
        if (queue_.add(Request{std::move(publication), std::move(id), asked, asked + confirm_timeout, std::move(home)})) {
          executor_.post([this] { drain(); });
        }
      });
}

void BroadcastPublisher::read_back(const std::string& id) {
  std::lock_guard lock(pace_mutex_);
  auto entry = unread_.find(id);
  if (entry == unread_.end()) return;
  if (std::shared_ptr<boost::asio::steady_timer> waiter = entry->second.waiter.lock()) {
    // The caller may be on another thread than the timer's, and timers are not thread-safe, so the
    // cancel is posted; the closure keeps the timer alive until then.
    boost::asio::post(waiter->get_executor(), [waiter] { waiter->cancel(); });
  }
  unread_.erase(entry);
  room_.notify_all();
}

std::chrono::milliseconds BroadcastPublisher::answer_wait() const {
  std::lock_guard lock(pace_mutex_);
  return unread_.size() >= flood_unread ? std::chrono::duration_cast<std::chrono::milliseconds>(longest_pace)
                                        : longest_read_back;
}

boost::asio::awaitable<bool> BroadcastPublisher::read_back_within(std::string id, std::chrono::milliseconds longest) {
  auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor, longest);
  {
    std::lock_guard lock(pace_mutex_);
    auto entry = unread_.find(id);
    // Read back already (or never counted: not confirmed).
    if (entry == unread_.end()) co_return true;
    entry->second.waiter = timer;
  }
  boost::system::error_code ended;
  auto waited = timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ended));
  co_await std::move(waited);
  bool read = true;
  {
    std::lock_guard lock(pace_mutex_);
    // Cancelling and running out both end the wait, so the map and not `ended` says which it was.
    auto entry = unread_.find(id);
    if (entry != unread_.end()) {
      // Still unread: it counts for the pace until it is read back or forgotten.
      entry->second.waiter.reset();
      read = false;
    }
  }
  co_return read;
}

std::size_t BroadcastPublisher::unread() const {
  std::lock_guard lock(pace_mutex_);
  return unread_.size();
}

// The caller must hold `pace_mutex_`.
void BroadcastPublisher::forget_old_unread(std::chrono::steady_clock::time_point now) {
  std::erase_if(unread_, [now](const auto& entry) { return now - entry.second.since >= unread_counts_for; });
}

void BroadcastPublisher::wait_for_room(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(pace_mutex_);
  forget_old_unread(std::chrono::steady_clock::now());
  // Pacing delays but does not refuse: at `until` this returns even with the map still full, and
  // the batch goes on.
  room_.wait_until(lock, until, [this] { return stopped_ || unread_.size() < max_unread; });
}

bool BroadcastPublisher::connect(std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (connection_ && now - last_used_ >= idle_reopen) connection_.reset();
  if (connection_) return true;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  if (left.count() <= 0) return false;
  Result<std::unique_ptr<amqp::AmqpConnection>> opened = amqp::AmqpConnection::open(url_, false, left);
  // Opening used up part of `left`, so the remaining steps get what is left of the deadline now.
  if (opened) (*opened)->set_timeouts(std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now()));
  // Each step passes on the error of the one before, so the check below logs the first failure;
  // the members are set only once confirms are on.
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
    // `homes`, `publications` and `ids` are filled together and must stay in step: answer i
    // belongs to id i.
    std::vector<AnswerHome<amqp::Confirmation>> homes, late_homes;
    std::vector<amqp::Publication> publications;
    std::vector<std::string> ids;
    // Supposing requests asked at 0 s and 1 s, a timeout of 10 s and a pace of 2 s: `deadline`
    // becomes 11 s, `earliest` 10 s and `first_asked` 0 s, and the wait for room ends by min(2, 8)
    // = 2 s.
    auto deadline = now;
    auto earliest = std::chrono::steady_clock::time_point::max();
    auto first_asked = std::chrono::steady_clock::time_point::max();
    for (Request& request : batch) {
      if (request.deadline <= now || executor_.stopping()) {
        late_homes.push_back(std::move(request.home));
        continue;
      }
      homes.push_back(std::move(request.home));
      publications.push_back(std::move(request.publication));
      ids.push_back(std::move(request.id));
      deadline = std::max(deadline, request.deadline);
      earliest = std::min(earliest, request.deadline);
      first_asked = std::min(first_asked, request.asked);
    }
    std::vector<amqp::Confirmation> late(late_homes.size(), amqp::Confirmation::unconfirmed);
    post_answers_home(late_homes, late);
    if (homes.empty()) continue;
    // Paced while this instance has not read back enough of its own: `longest_pace` from
    // when the first of the batch was asked for at most, leaving the earliest time for the
    // broker's word.
    wait_for_room(std::min(first_asked + longest_pace, earliest - longest_pace));
    {
      // Counted before they go: the consumer may read one back before its confirmation.
      std::lock_guard lock(pace_mutex_);
      const auto published = std::chrono::steady_clock::now();
      for (const std::string& id : ids) unread_.insert_or_assign(id, Unread{published, {}});
    }
    // These stand as they are when no connection could be opened or the time ran out while pacing.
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
    {
      // What the broker did not take is not coming back.
      std::lock_guard lock(pace_mutex_);
      for (std::size_t i = 0; i < ids.size() && i < answers.size(); ++i) {
        if (answers[i] != amqp::Confirmation::confirmed) unread_.erase(ids[i]);
      }
    }
    // Comes after the map is corrected, so a publisher that goes on to `read_back_within` finds an
    // unconfirmed id gone and does not wait for it.
    post_answers_home(homes, answers);
  }
}

void BroadcastPublisher::request_stop() {
  executor_.request_stop();
  std::lock_guard lock(pace_mutex_);
  // Set under the mutex, so `wait_for_room` cannot miss it between its check and its sleep.
  stopped_ = true;
  room_.notify_all();
}

bool BroadcastPublisher::wait_stopped(std::chrono::steady_clock::time_point deadline) {
  return executor_.wait_idle(deadline);
}

}  // namespace tidewire::fleet
