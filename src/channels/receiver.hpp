#pragma once
/// A subscriber of a broadcast channel: sees every item sent after it subscribed, in
/// order, or, when subscribed to one key, the items of that key only. Lives on the event
/// loop that created it and must be used there only.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "channels/broadcast_channel.hpp"
#include "channels/loop_feed.hpp"
#include "channels/news_listener.hpp"

namespace tidewire {

template <typename T>
class Receiver {
 public:
  using Item = std::shared_ptr<const T>;

  Receiver(std::shared_ptr<BroadcastChannel<T>> channel, const boost::asio::any_io_executor& loop)
      : channel_(std::move(channel)),
        feed_(LoopFeed<T>::for_this_thread(channel_, loop)),
        subscription_(channel_->subscribe()),
        next_(subscription_.next_seq) {}
  /// A subscriber of the items whose `key_of` is `key` only (and of lags and the close).
  Receiver(std::shared_ptr<BroadcastChannel<T>> channel, const boost::asio::any_io_executor& loop,
           std::string key, typename LoopFeed<T>::KeyOf key_of)
      : channel_(std::move(channel)),
        feed_(LoopFeed<T>::for_this_thread(channel_, loop)),
        key_(std::move(key)),
        group_(&feed_->join_group(*key_, key_of)),
        subscription_(channel_->subscribe()),
        next_(subscription_.next_seq) {}
  ~Receiver() {
    waiter_.unlink();
    if (group_ != nullptr) feed_->leave_group(*key_);
    channel_->unsubscribe();
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  enum class Status { item, lagged, empty, closed };

  /// Where this subscriber joined the channel: it receives the items sent from there on.
  const typename BroadcastChannel<T>::Subscription& subscription() const { return subscription_; }
  /// The channel, for a replay of what was sent before the subscriber joined.
  BroadcastChannel<T>& channel() const { return *channel_; }

  /// Takes what is ready without waiting: an item, a lag (with the number of items
  /// missed in `missed`), nothing yet, or the end of the channel. A keyed subscriber
  /// lags only when items of its own key left before it read them, whatever the other
  /// keys do (`missed` is then the span of the channel that held them).
  Status try_receive(Item& item, std::uint64_t& missed) {
    const Item* held = nullptr;
    const Status status = take(held, missed);
    if (held != nullptr) item = *held;
    return status;
  }
  /// The same without a share of the item (no count of its owners changes, which threads
  /// would contend for): `item` stays valid until this loop runs other work, since the
  /// feed lets items go only when it refreshes, in work of the loop and between the
  /// listeners it tells.
  Status try_receive(const T*& item, std::uint64_t& missed) {
    const Item* held = nullptr;
    const Status status = take(held, missed);
    if (held != nullptr) item = held->get();
    return status;
  }

  /// Whether this subscriber has taken (or passed over, for another key) every item
  /// sent before the channel's sequence number `next_seq`.
  bool has_passed(std::uint64_t next_seq) const { return next_ >= next_seq; }

  /// Tells `listener` once, on this loop, when something arrives for this subscriber (or
  /// the channel closes). Call before each wait, once `try_receive` found nothing; one
  /// listener at a time.
  void wake_on_news(NewsListener& listener) {
    waiter_.unlink();
    waiter_.listener = &listener;
    if (group_ != nullptr) {
      group_->waiters.push_back(waiter_);
    } else {
      feed_->add_waiter(waiter_);
    }
  }

 private:
  Status take(const Item*& item, std::uint64_t& missed) {
    if (group_ == nullptr) {
      if (next_ < feed_->first_seq()) return lagged(feed_->first_seq(), missed);
      if (next_ < feed_->end_seq()) {
        item = &feed_->at(next_++);
        return Status::item;
      }
    } else {
      if (next_ < group_->dropped_end) return lagged(group_->dropped_end, missed);
      const auto& seqs = group_->seqs;
      if (auto it = std::lower_bound(seqs.begin(), seqs.end(), next_); it != seqs.end()) {
        item = &feed_->at(*it);
        next_ = *it + 1;
        return Status::item;
      }
      // Nothing of this key: everything held so far is seen.
      next_ = std::max(next_, feed_->end_seq());
    }
    return feed_->closed() ? Status::closed : Status::empty;
  }

  Status lagged(std::uint64_t resume_at, std::uint64_t& missed) {
    missed = resume_at - next_;
    next_ = resume_at;
    return Status::lagged;
  }

  std::shared_ptr<BroadcastChannel<T>> channel_;
  std::shared_ptr<LoopFeed<T>> feed_;
  std::optional<std::string> key_;
  typename LoopFeed<T>::KeyGroup* group_ = nullptr;
  typename BroadcastChannel<T>::Subscription subscription_;
  std::uint64_t next_;
  detail::Waiter waiter_;
};

/// Ends a wait on a timer early: the "timer set to never, cancelled to wake" pattern.
class TimerWake final : public NewsListener {
 public:
  explicit TimerWake(boost::asio::steady_timer& timer) : timer_(timer) {}
  void on_news() override { timer_.cancel(); }

 private:
  boost::asio::steady_timer& timer_;
};

/// Waits for the next result of `receiver`: an item, a lag or the end of the channel.
/// For simple users; SSE sessions combine `try_receive` and `wake_on_news` themselves.
template <typename T>
boost::asio::awaitable<typename Receiver<T>::Status> receive_next(Receiver<T>& receiver,
                                                                  typename Receiver<T>::Item& item,
                                                                  std::uint64_t& missed) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  TimerWake wake(timer);
  while (true) {
    auto status = receiver.try_receive(item, missed);
    if (status != Receiver<T>::Status::empty) co_return status;
    timer.expires_at(std::chrono::steady_clock::time_point::max());
    receiver.wake_on_news(wake);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace tidewire
