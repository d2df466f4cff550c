#pragma once
/// A bounded multi-subscriber broadcast channel. Each value is stored once, as a shared
/// immutable item, and handed to every subscriber; `send` never waits, from any thread. A
/// subscriber that falls more than the capacity (or the byte budget) behind is told how
/// many items it missed and continues with the oldest item still held. The channel closes
/// for its subscribers when its last `Sender` is gone.
///
/// This is the shared part, used through `Sender` (sender.hpp) and `Receiver`
/// (receiver.hpp); subscribers on one event loop read it through that loop's `LoopFeed`
/// (loop_feed.hpp), which the channel tells of news once per burst.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tidewire {

namespace detail {

/// Something that wants to hear about new items or the close; `notify` runs under the
/// channel's lock and must only schedule work.
class ChannelWatcher {
 public:
  virtual void notify() = 0;

 protected:
  ~ChannelWatcher() = default;
};

}  // namespace detail

template <typename T>
class BroadcastChannel {
 public:
  using Item = std::shared_ptr<const T>;

  /// How many bytes an item holds, for a channel with a byte budget.
  using BytesOf = std::size_t (*)(const T&);
  /// The resume sequence number of an item; 0 for an item that has none.
  using SeqOf = std::uint64_t (*)(const T&);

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

  /// From now on the channel keeps its items when nobody subscribes, for clients that
  /// resume by sequence number; `last_seq` is the number of the last item sent before.
  /// Call before the first send.
  void keep_for_resume(SeqOf seq_of, std::uint64_t last_seq) {
    std::lock_guard lock(mutex_);
    seq_of_ = seq_of;
    seqs_.assign(ring_.size(), 0);
    last_seq_ = last_seq;
    complete_from_ = last_seq + 1;
  }

  /// The items sent from now on come after `last_seq`. When that is past the last number
  /// sent, they follow a stretch this channel did not see (a process reads a shared log
  /// from somewhere in its middle): a replay then reaches no number at or below it, and new
  /// subscribers stand there until an item comes.
  void hold_from(std::uint64_t last_seq) {
    std::lock_guard lock(mutex_);
    if (last_seq <= last_seq_) return;
    last_seq_ = last_seq;
    complete_from_ = std::max(complete_from_, last_seq + 1);
  }
  /// Everything numbered up to `seq` has been sent, though no item of this channel stood
  /// there: new subscribers stand at `seq`, and a replay from it is covered.
  void advance(std::uint64_t seq) {
    std::lock_guard lock(mutex_);
    last_seq_ = std::max(last_seq_, seq);
  }

  /// Hands `item` to every current subscriber and returns their number; with none the
  /// item is dropped (kept, for resume) and nothing is returned.
  std::optional<std::size_t> send(Item item) {
    std::lock_guard lock(mutex_);
    const std::size_t subscribers = subscribers_.load(std::memory_order_relaxed);
    if (subscribers == 0 && seq_of_ == nullptr) return std::nullopt;
    if (held_ == ring_.size()) drop_oldest();
    const std::size_t slot = next_seq_ % ring_.size();
    if (bytes_of_ != nullptr) {
      sizes_[slot] = bytes_of_(*item);
      held_bytes_ += sizes_[slot];
    }
    if (seq_of_ != nullptr) {
      // An item without a number stands where the last numbered one does.
      last_seq_ = std::max(last_seq_, seq_of_(*item));
      seqs_[slot] = last_seq_;
    }
    ring_[slot] = std::move(item);
    ++next_seq_;
    ++held_;
    // Past the byte budget the oldest items go, as they would past the capacity.
    while (held_ > 1 && held_bytes_ > byte_budget_) drop_oldest();
    for (detail::ChannelWatcher* watcher : watchers_) watcher->notify();
    if (subscribers == 0) return std::nullopt;
    return subscribers;
  }

  /// Where a new subscriber starts: the sequence number the next item will get, and the
  /// resume number of the last item sent before it.
  struct Subscription {
    std::uint64_t next_seq;
    std::uint64_t last_resume_seq;
  };
  Subscription subscribe() {
    std::lock_guard lock(mutex_);
    subscribers_.fetch_add(1, std::memory_order_relaxed);
    return Subscription{next_seq_, last_seq_};
  }

  void unsubscribe() {
    std::lock_guard lock(mutex_);
    if (subscribers_.fetch_sub(1, std::memory_order_relaxed) == 1 && seq_of_ == nullptr) {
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

  enum class Replay { covered, not_held, too_many };
  /// Appends to `out` the held items sent before sequence `before` whose resume number is
  /// above `after` and that `wanted` accepts, up to `max`: `covered` when these are all
  /// the items numbered above `after` (none was let go or left unsent), `not_held` when
  /// some may be missing, `too_many` when more than `max` would be appended.
  template <typename Wanted>
  Replay replay(std::uint64_t after, std::uint64_t before, Wanted wanted, std::vector<Item>& out, std::size_t max) {
    std::lock_guard lock(mutex_);
    if (seq_of_ == nullptr || after + 1 < complete_from_) return Replay::not_held;
    // The held numbers never decrease: the first item above `after` is found by halving.
    std::uint64_t low = next_seq_ - held_;
    std::uint64_t high = std::min(before, next_seq_);
    const std::uint64_t end = high;
    while (low < high) {
      const std::uint64_t middle = low + (high - low) / 2;
      if (seqs_[middle % ring_.size()] > after) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    std::uint64_t last_appended = 0;
    for (std::uint64_t seq = low; seq < end; ++seq) {
      const Item& item = ring_[seq % ring_.size()];
      if (!wanted(*item)) continue;
      // An item sent again under its number (its message handled again after a run ended
      // half-way) is replayed once, as the live streams pass over the copy.
      const std::uint64_t number = seq_of_(*item);
      if (number != 0 && number == last_appended) continue;
      if (out.size() == max) return Replay::too_many;
      out.push_back(item);
      last_appended = number;
    }
    return Replay::covered;
  }

  /// What the channel holds now: items, and their bytes with a byte budget.
  struct Held {
    std::size_t items;
    std::size_t bytes;
  };
  Held held() {
    std::lock_guard lock(mutex_);
    return Held{held_, held_bytes_};
  }

  /// Where the channel stands: the sequence number the next item will get, and whether
  /// the channel is closed.
  struct Position {
    std::uint64_t next_seq;
    bool closed;
  };
  Position position() {
    std::lock_guard lock(mutex_);
    return Position{next_seq_, closed_};
  }

  /// For resume: the sequence number the next item will get, and the resume number of
  /// everything sent before it.
  struct ResumePosition {
    std::uint64_t next_seq;
    std::uint64_t last_seq;
  };
  ResumePosition resume_position() {
    std::lock_guard lock(mutex_);
    return ResumePosition{next_seq_, last_seq_};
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
    if (seq_of_ != nullptr) complete_from_ = std::max(complete_from_, seqs_[slot] + 1);
    --held_;
  }

  std::mutex mutex_;
  std::vector<Item> ring_;
  std::vector<std::size_t> sizes_;  // bytes of each held item, with a byte budget
  std::size_t byte_budget_;
  BytesOf bytes_of_;
  // For resume: how items are numbered, the number each held item stands at, the last
  // number sent, and the lowest number from which on every numbered item is held.
  SeqOf seq_of_ = nullptr;
  std::vector<std::uint64_t> seqs_;
  std::uint64_t last_seq_ = 0;
  std::uint64_t complete_from_ = 1;
  std::size_t held_ = 0;
  std::size_t held_bytes_ = 0;
  std::uint64_t next_seq_ = 0;
  std::atomic<std::size_t> subscribers_{0};
  std::size_t senders_ = 0;
  bool closed_ = false;
  std::vector<detail::ChannelWatcher*> watchers_;
};

}  // namespace tidewire
