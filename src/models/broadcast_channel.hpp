#pragma once
/// A bounded multi-subscriber broadcast channel. Each value is stored once, as a shared
/// immutable item, and handed to every subscriber; `send` never waits, from any thread. A
/// subscriber that falls more than the capacity behind is told how many items it missed
/// and continues with the oldest item still held. The channel closes for its subscribers
/// when its last `Sender` is gone.
///
/// Receiving is done on event loops (one io_context per thread): all subscribers on one
/// loop share a `LoopFeed`, which the channel wakes once per burst of items and which
/// copies the new items under one lock and wakes its own subscribers.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

namespace tidewire {

template <typename T>
class BroadcastChannel;
template <typename T>
class Receiver;

namespace detail {

/// Something that wants to hear about new items or the close; `notify` runs under the
/// channel's lock and must only schedule work.
class ChannelWatcher {
 public:
  virtual void notify() = 0;

 protected:
  ~ChannelWatcher() = default;
};

using WaitHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

/// A subscriber's place in its feed's list of waiters: a timer to cancel, or a function
/// to call (on the subscriber's loop) when news arrives.
struct Waiter : WaitHook {
  boost::asio::steady_timer* timer = nullptr;
  void (*notify)(void*) = nullptr;
  void* context = nullptr;
};

using WaiterList = boost::intrusive::list<Waiter, boost::intrusive::constant_time_size<false>>;

}  // namespace detail

/// The shared part of a channel. Use it through `Sender` and `Receiver`.
template <typename T>
class BroadcastChannel {
 public:
  using Item = std::shared_ptr<const T>;

  /// How many bytes an item holds, for a channel with a byte budget.
  using BytesOf = std::size_t (*)(const T&);

  /// Holds at most `capacity` items (at least one), and with `bytes_of` at most
  /// `byte_budget` bytes of them (the newest item always, however large).
  explicit BroadcastChannel(std::size_t capacity, std::size_t byte_budget = std::numeric_limits<std::size_t>::max(),
                            BytesOf bytes_of = nullptr)
      : ring_(std::max<std::size_t>(capacity, 1)),
        sizes_(bytes_of != nullptr ? ring_.size() : 0),
        byte_budget_(byte_budget),
        bytes_of_(bytes_of) {}

  std::size_t capacity() const { return ring_.size(); }
  std::size_t byte_budget() const { return byte_budget_; }
  /// The bytes of `item`, or 0 for a channel without a byte budget.
  std::size_t bytes_of(const Item& item) const { return bytes_of_ != nullptr && item ? bytes_of_(*item) : 0; }
  std::size_t subscriber_count() const { return subscribers_.load(std::memory_order_relaxed); }

  /// Hands `item` to every current subscriber and returns their number; with none the
  /// item is dropped and nothing is returned.
  std::optional<std::size_t> send(Item item) {
    std::lock_guard lock(mutex_);
    const std::size_t subscribers = subscribers_.load(std::memory_order_relaxed);
    if (subscribers == 0) return std::nullopt;
    if (held_ == ring_.size()) drop_oldest();
    const std::size_t slot = next_seq_ % ring_.size();
    if (bytes_of_ != nullptr) {
      sizes_[slot] = bytes_of_(*item);
      held_bytes_ += sizes_[slot];
    }
    ring_[slot] = std::move(item);
    ++next_seq_;
    ++held_;
    // Past the byte budget the oldest items go, as they would past the capacity.
    while (held_ > 1 && held_bytes_ > byte_budget_) drop_oldest();
    for (detail::ChannelWatcher* watcher : watchers_) watcher->notify();
    return subscribers;
  }

  /// The sequence number the next item will get; a new subscriber starts there.
  std::uint64_t subscribe() {
    std::lock_guard lock(mutex_);
    subscribers_.fetch_add(1, std::memory_order_relaxed);
    return next_seq_;
  }

  void unsubscribe() {
    std::lock_guard lock(mutex_);
    if (subscribers_.fetch_sub(1, std::memory_order_relaxed) == 1) {
      // Nobody can read the held items any more: let them go.
      std::fill(ring_.begin(), ring_.end(), nullptr);
      held_ = 0;
      held_bytes_ = 0;
    }
  }

  /// Appends the held items from sequence `from` on to `out`; returns the sequence of the
  /// first appended item (above `from` when some were overwritten) and whether the channel
  /// is closed.
  struct Pulled {
    std::uint64_t first_seq;
    bool closed;
  };
  Pulled pull(std::uint64_t from, std::vector<Item>& out) {
    std::lock_guard lock(mutex_);
    const std::uint64_t oldest = next_seq_ - held_;
    const std::uint64_t first = std::max(from, oldest);
    for (std::uint64_t seq = first; seq < next_seq_; ++seq) out.push_back(ring_[seq % ring_.size()]);
    return Pulled{first, closed_};
  }

  /// The sequence number the next item will get, and whether the channel is closed.
  Pulled position() {
    std::lock_guard lock(mutex_);
    return Pulled{next_seq_, closed_};
  }

  void watch(detail::ChannelWatcher* watcher) {
    std::lock_guard lock(mutex_);
    watchers_.push_back(watcher);
  }
  void unwatch(detail::ChannelWatcher* watcher) {
    std::lock_guard lock(mutex_);
    watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), watcher), watchers_.end());
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void remove_sender() {
    std::lock_guard lock(mutex_);
    if (--senders_ == 0) {
      closed_ = true;
      for (detail::ChannelWatcher* watcher : watchers_) watcher->notify();
    }
  }

 private:
  void drop_oldest() {
    const std::size_t slot = (next_seq_ - held_) % ring_.size();
    ring_[slot] = nullptr;
    if (bytes_of_ != nullptr) held_bytes_ -= sizes_[slot];
    --held_;
  }

  std::mutex mutex_;
  std::vector<Item> ring_;
  std::vector<std::size_t> sizes_;  // bytes of each held item, with a byte budget
  std::size_t byte_budget_;
  BytesOf bytes_of_;
  std::size_t held_ = 0;
  std::size_t held_bytes_ = 0;
  std::uint64_t next_seq_ = 0;
  std::atomic<std::size_t> subscribers_{0};
  std::size_t senders_ = 0;
  bool closed_ = false;
  std::vector<detail::ChannelWatcher*> watchers_;
};

/// The items of one channel as seen on one event loop, shared by that loop's subscribers.
/// Used only on its loop's thread (apart from `notify`).
template <typename T>
class LoopFeed final : public detail::ChannelWatcher,
                       public std::enable_shared_from_this<LoopFeed<T>> {
 public:
  using Item = std::shared_ptr<const T>;
  /// The key of an item, for subscribers that want one key only.
  using KeyOf = std::string_view (*)(const T&);

  /// The subscribers of one key on this loop: where its items stand, and who waits.
  struct KeyGroup {
    std::deque<std::uint64_t> seqs;
    detail::WaiterList waiters;
    std::size_t receivers = 0;
    /// One past the newest item of this key that left the feed: a subscriber below it
    /// lost items of its key.
    std::uint64_t dropped_end = 0;
  };

  /// The feed of `channel` on the calling thread's loop, created on first use.
  static std::shared_ptr<LoopFeed> for_this_thread(const std::shared_ptr<BroadcastChannel<T>>& channel,
                                                   const boost::asio::any_io_executor& loop) {
    thread_local std::unordered_map<const void*, std::weak_ptr<LoopFeed>> feeds;
    std::weak_ptr<LoopFeed>& slot = feeds[channel.get()];
    if (auto existing = slot.lock()) return existing;
    std::erase_if(feeds, [](const auto& entry) { return entry.second.expired(); });
    auto feed = std::shared_ptr<LoopFeed>(new LoopFeed(channel, loop));
    feeds[channel.get()] = feed;
    channel->watch(feed.get());
    return feed;
  }

  ~LoopFeed() { channel_->unwatch(this); }

  void notify() override {
    if (wake_pending_.exchange(true, std::memory_order_acq_rel)) return;
    boost::asio::post(loop_, [weak = this->weak_from_this()] {
      if (auto self = weak.lock()) self->refresh();
    });
  }

  /// Copies the new items from the channel and wakes the waiting subscribers.
  void refresh() {
    wake_pending_.store(false, std::memory_order_release);
    scratch_.clear();
    auto pulled = channel_->pull(next_pull_, scratch_);
    if (pulled.first_seq > next_pull_) {
      // This loop fell behind the channel: what lies before the gap is lost here too.
      // Which keys the lost items had is not known: every keyed subscriber behind the gap
      // is told it lagged.
      items_.clear();
      bytes_ = 0;
      for (auto& [key, group] : groups_) {
        group.seqs.clear();
        group.dropped_end = pulled.first_seq;
      }
      first_seq_ = pulled.first_seq;
    }
    // Woken only once the feed is complete again: a waiter may read the feed at once.
    detail::WaiterList to_wake;
    for (auto& item : scratch_) {
      // Keyed subscribers hear only of their key: the cost of an item does not grow
      // with the subscribers of other keys.
      if (!groups_.empty()) {
        if (auto it = groups_.find(key_of_(*item)); it != groups_.end()) {
          it->second.seqs.push_back(end_seq());
          to_wake.splice(to_wake.end(), it->second.waiters);
        }
      }
      bytes_ += channel_->bytes_of(item);
      items_.push_back(std::move(item));
    }
    next_pull_ = pulled.first_seq + scratch_.size();
    while (items_.size() > channel_->capacity() || (items_.size() > 1 && bytes_ > channel_->byte_budget())) {
      if (!groups_.empty()) {
        if (auto it = groups_.find(key_of_(*items_.front())); it != groups_.end() &&
                                                             !it->second.seqs.empty() &&
                                                             it->second.seqs.front() == first_seq_) {
          it->second.seqs.pop_front();
          it->second.dropped_end = first_seq_ + 1;
        }
      }
      bytes_ -= channel_->bytes_of(items_.front());
      items_.pop_front();
      ++first_seq_;
    }
    closed_ = pulled.closed;
    to_wake.splice(to_wake.end(), waiters_);
    if (closed_) {
      for (auto& [key, group] : groups_) to_wake.splice(to_wake.end(), group.waiters);
    }
    wake(to_wake);
  }

  std::uint64_t first_seq() const { return first_seq_; }
  std::uint64_t end_seq() const { return first_seq_ + items_.size(); }
  const Item& at(std::uint64_t seq) const { return items_[seq - first_seq_]; }
  bool closed() const { return closed_; }

  void add_waiter(detail::Waiter& waiter) { waiters_.push_back(waiter); }

  KeyGroup& join_group(std::string_view key, KeyOf key_of) {
    key_of_ = key_of;
    auto it = groups_.find(key);
    if (it == groups_.end()) it = groups_.try_emplace(std::string(key)).first;
    ++it->second.receivers;
    return it->second;
  }
  void leave_group(std::string_view key) {
    auto it = groups_.find(key);
    if (it != groups_.end() && --it->second.receivers == 0) groups_.erase(it);
  }

 private:
  LoopFeed(std::shared_ptr<BroadcastChannel<T>> channel, boost::asio::any_io_executor loop)
      : channel_(std::move(channel)), loop_(std::move(loop)) {
    // Start at the channel's present: earlier items are for nobody on this loop.
    auto now = channel_->position();
    first_seq_ = next_pull_ = now.first_seq;
    closed_ = now.closed;
  }

  /// Wakes the waiters of `waiters` (a list of this round only: a subscriber that waits
  /// again while being woken joins its feed's lists, not this one).
  static void wake(detail::WaiterList& waiters) {
    while (!waiters.empty()) {
      detail::Waiter& waiter = waiters.front();
      waiters.pop_front();
      if (waiter.notify != nullptr) {
        waiter.notify(waiter.context);
      } else if (waiter.timer != nullptr) {
        waiter.timer->cancel();
      }
    }
  }

  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };

  std::shared_ptr<BroadcastChannel<T>> channel_;
  boost::asio::any_io_executor loop_;
  std::atomic<bool> wake_pending_{false};
  std::deque<Item> items_;
  std::size_t bytes_ = 0;  // of `items_`, for a channel with a byte budget
  std::uint64_t first_seq_ = 0;
  std::uint64_t next_pull_ = 0;
  bool closed_ = false;
  std::vector<Item> scratch_;
  detail::WaiterList waiters_;
  std::unordered_map<std::string, KeyGroup, KeyHash, std::equal_to<>> groups_;
  KeyOf key_of_ = nullptr;
};

/// A subscriber: sees every item sent after it subscribed, in order. Lives on the event
/// loop that created it and must be used there only.
template <typename T>
class Receiver {
 public:
  using Item = std::shared_ptr<const T>;

  Receiver(std::shared_ptr<BroadcastChannel<T>> channel, const boost::asio::any_io_executor& loop)
      : channel_(std::move(channel)),
        feed_(LoopFeed<T>::for_this_thread(channel_, loop)),
        next_(channel_->subscribe()) {}
  /// A subscriber of the items whose `key_of` is `key` only (and of lags and the close).
  Receiver(std::shared_ptr<BroadcastChannel<T>> channel, const boost::asio::any_io_executor& loop,
           std::string key, typename LoopFeed<T>::KeyOf key_of)
      : channel_(std::move(channel)),
        feed_(LoopFeed<T>::for_this_thread(channel_, loop)),
        key_(std::move(key)),
        group_(&feed_->join_group(*key_, key_of)),
        next_(channel_->subscribe()) {}
  ~Receiver() {
    waiter_.unlink();
    if (group_ != nullptr) feed_->leave_group(*key_);
    channel_->unsubscribe();
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  enum class Status { item, lagged, empty, closed };

  /// Takes what is ready without waiting: an item, a lag (with the number of items
  /// missed in `missed`), nothing yet, or the end of the channel. A keyed subscriber
  /// lags only when items of its own key left before it read them, whatever the other
  /// keys do (`missed` is then the span of the channel that held them).
  Status try_receive(Item& item, std::uint64_t& missed) {
    if (group_ == nullptr && next_ < feed_->first_seq()) {
      missed = feed_->first_seq() - next_;
      next_ = feed_->first_seq();
      return Status::lagged;
    }
    if (group_ != nullptr && next_ < group_->dropped_end) {
      missed = group_->dropped_end - next_;
      next_ = group_->dropped_end;
      return Status::lagged;
    }
    if (group_ != nullptr) {
      const auto& seqs = group_->seqs;
      auto it = std::lower_bound(seqs.begin(), seqs.end(), next_);
      if (it != seqs.end()) {
        item = feed_->at(*it);
        next_ = *it + 1;
        return Status::item;
      }
      // Nothing of this key: everything held so far is seen.
      next_ = std::max(next_, feed_->end_seq());
    } else if (next_ < feed_->end_seq()) {
      item = feed_->at(next_);
      ++next_;
      return Status::item;
    }
    return feed_->closed() ? Status::closed : Status::empty;
  }

  /// Makes `timer` end early (cancelled) when something arrives for this loop's
  /// subscribers. Call before waiting on the timer; one timer at a time.
  void wake_on_news(boost::asio::steady_timer& timer) {
    waiter_.unlink();
    waiter_.timer = &timer;
    waiter_.notify = nullptr;
    wait_for_news();
  }
  /// Calls `notify(context)` once, on this loop, when something arrives for this
  /// subscriber (or the channel closes). Call before each wait.
  void wake_on_news(void (*notify)(void*), void* context) {
    waiter_.unlink();
    waiter_.timer = nullptr;
    waiter_.notify = notify;
    waiter_.context = context;
    wait_for_news();
  }

 private:
  void wait_for_news() {
    if (group_ != nullptr) {
      group_->waiters.push_back(waiter_);
    } else {
      feed_->add_waiter(waiter_);
    }
  }

  std::shared_ptr<BroadcastChannel<T>> channel_;
  std::shared_ptr<LoopFeed<T>> feed_;
  std::optional<std::string> key_;
  typename LoopFeed<T>::KeyGroup* group_ = nullptr;
  std::uint64_t next_;
  detail::Waiter waiter_;
};

/// Waits for the next result of `receiver`: an item, a lag or the end of the channel.
/// For simple users; streams combine `try_receive` and `wake_on_news` with their own timer.
template <typename T>
boost::asio::awaitable<typename Receiver<T>::Status> receive_next(Receiver<T>& receiver,
                                                                  typename Receiver<T>::Item& item,
                                                                  std::uint64_t& missed) {
  boost::asio::steady_timer wake(co_await boost::asio::this_coro::executor);
  while (true) {
    auto status = receiver.try_receive(item, missed);
    if (status != Receiver<T>::Status::empty) co_return status;
    wake.expires_at(std::chrono::steady_clock::time_point::max());
    receiver.wake_on_news(wake);
    co_await wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

/// A sending handle; copies share the channel. The channel closes when the last is gone.
/// Thread-safe.
template <typename T>
class Sender {
 public:
  using Item = std::shared_ptr<const T>;

  explicit Sender(std::size_t capacity, std::size_t byte_budget = std::numeric_limits<std::size_t>::max(),
                  typename BroadcastChannel<T>::BytesOf bytes_of = nullptr)
      : channel_(std::make_shared<BroadcastChannel<T>>(capacity, byte_budget, bytes_of)) {
    channel_->add_sender();
  }
  Sender(const Sender& other) : channel_(other.channel_) { channel_->add_sender(); }
  Sender& operator=(const Sender& other) {
    Sender copy(other);
    std::swap(channel_, copy.channel_);
    return *this;
  }
  ~Sender() {
    if (channel_) channel_->remove_sender();
  }

  /// See `BroadcastChannel::send`.
  std::optional<std::size_t> send(Item item) const { return channel_->send(std::move(item)); }
  std::size_t subscriber_count() const { return channel_->subscriber_count(); }

  /// A new subscriber on the calling thread's event loop `loop`.
  std::unique_ptr<Receiver<T>> subscribe(const boost::asio::any_io_executor& loop) const {
    return std::make_unique<Receiver<T>>(channel_, loop);
  }
  /// A subscriber of one key only; see `Receiver`.
  std::unique_ptr<Receiver<T>> subscribe(const boost::asio::any_io_executor& loop, std::string key,
                                         typename LoopFeed<T>::KeyOf key_of) const {
    return std::make_unique<Receiver<T>>(channel_, loop, std::move(key), key_of);
  }

 private:
  std::shared_ptr<BroadcastChannel<T>> channel_;
};

}  // namespace tidewire
