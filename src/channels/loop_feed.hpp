#pragma once
/// The items of one channel as seen on one event loop (one io_context per thread), shared
/// by that loop's subscribers. The channel tells the feed of news; the feed copies the new
/// items under one lock, on its loop, and tells the subscribers that wait for them.
///
/// Subscribers of one key (keyed streams) form a key group: the feed files each item under
/// its key's group, so a keyed subscriber is told only of its key's items and reads only
/// those. This is the only place where items are matched to keys.

#include <atomic>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include "channels/broadcast_channel.hpp"
#include "channels/news_listener.hpp"

namespace tidewire {

template <typename T>
class LoopFeed final : public detail::ChannelWatcher, public std::enable_shared_from_this<LoopFeed<T>> {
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
    news_.store(true, std::memory_order_release);
    if (wake_pending_.exchange(true, std::memory_order_acq_rel)) return;
    boost::asio::post(loop_, [weak = this->weak_from_this()] {
      if (auto self = weak.lock()) self->refresh();
    });
  }

  /// Copies the new items from the channel and tells the waiting subscribers that have
  /// not seen them. News that comes while they are told is copied at once, so that the
  /// subscribers told after it write the newer items in the same write; those told before
  /// it hear of them in the refresh that the news itself asked for.
  void refresh() {
    wake_pending_.store(false, std::memory_order_release);
    news_.store(false, std::memory_order_release);
    detail::WaiterList to_tell;
    pull(to_tell);
    // Waiters are in the order they began to wait, so those that saw the newest items
    // already (told after a copy during the last round) are at the back.
    auto told_end = waiters_.end();
    if (!closed_) {
      while (told_end != waiters_.begin() && std::prev(told_end)->seen_end >= end_seq()) --told_end;
    }
    to_tell.splice(to_tell.end(), waiters_, waiters_.begin(), told_end);
    // The copies during the round stop at this mark: keyed waiters added after it by those
    // copies are told in this round still, so a round ends even when news never stops.
    detail::Waiter end_of_round;
    to_tell.push_back(end_of_round);
    bool copying = true;
    while (!to_tell.empty()) {
      detail::Waiter& waiter = to_tell.front();
      to_tell.pop_front();
      if (&waiter == &end_of_round) {
        copying = false;
        continue;
      }
      waiter.listener->on_news();
      if (copying && news_.load(std::memory_order_relaxed) && news_.exchange(false, std::memory_order_acq_rel)) {
        // The refresh that the news posted still comes, for the waiters told before now;
        // further news posts no other (one refresh at a time keeps the writes large).
        pull(to_tell);
      }
    }
  }

  std::uint64_t first_seq() const { return first_seq_; }
  std::uint64_t end_seq() const { return first_seq_ + items_.size(); }
  const Item& at(std::uint64_t seq) const { return items_[seq - first_seq_]; }
  bool closed() const { return closed_; }

  /// Waits for any news of the channel.
  void add_waiter(detail::Waiter& waiter) {
    waiter.seen_end = end_seq();
    waiters_.push_back(waiter);
  }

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
    first_seq_ = next_pull_ = now.next_seq;
    closed_ = now.closed;
  }

  /// Copies the new items from the channel; the keyed waiters of their keys (all keyed
  /// waiters once the channel closed) join `to_tell`. Told only once the feed is complete
  /// again: a listener may read the feed at once.
  void pull(detail::WaiterList& to_tell) {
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
    for (auto& item : scratch_) {
      // Keyed subscribers hear only of their key: the cost of an item does not grow
      // with the subscribers of other keys.
      if (KeyGroup* group = group_of(*item)) {
        group->seqs.push_back(end_seq());
        to_tell.splice(to_tell.end(), group->waiters);
      }
      bytes_ += channel_->bytes_of(item);
      items_.push_back(std::move(item));
    }
    next_pull_ = pulled.first_seq + scratch_.size();
    while (items_.size() > channel_->capacity() || (items_.size() > 1 && bytes_ > channel_->byte_budget())) {
      drop_front();
    }
    closed_ = pulled.closed;
    if (closed_) {
      for (auto& [key, group] : groups_) to_tell.splice(to_tell.end(), group.waiters);
    }
  }

  /// The group of the item's key, when somebody on this loop subscribed to it.
  KeyGroup* group_of(const T& item) {
    if (groups_.empty()) return nullptr;
    auto it = groups_.find(key_of_(item));
    return it == groups_.end() ? nullptr : &it->second;
  }

  /// Lets the oldest item go; its key's subscribers that had not read it have lost it.
  void drop_front() {
    if (KeyGroup* group = group_of(*items_.front()); group != nullptr && !group->seqs.empty() &&
                                                     group->seqs.front() == first_seq_) {
      group->seqs.pop_front();
      group->dropped_end = first_seq_ + 1;
    }
    bytes_ -= channel_->bytes_of(items_.front());
    items_.pop_front();
    ++first_seq_;
  }

  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };

  std::shared_ptr<BroadcastChannel<T>> channel_;
  boost::asio::any_io_executor loop_;
  /// A refresh is posted and has not begun.
  std::atomic<bool> wake_pending_{false};
  /// The channel has items this feed has not copied yet.
  std::atomic<bool> news_{false};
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

}  // namespace tidewire
