#pragma once
/// The items of the keyed streams (request notifications and deposits) that this instance
/// sent for the latest stretch of the fleet's stream, by key, within a byte budget: a
/// client whose channel no longer holds what it missed is replayed from here when the
/// stretch covers its id, and from the stream otherwise. Each item is compressed on its own
/// against a dictionary made from the first item of its kind (their keys and shapes
/// repeat), so that a replay decompresses its own key's items only. Past the budget the
/// oldest items go, and the stretch then starts after them; an item that cannot be kept
/// (too large) leaves a mark in its key's place, and a replay across it is read from the
/// stream. What a read hands out counts against the budget all replays share, reserved
/// before anything is copied. Thread-safe: one consumer keeps, any thread reads.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "models/stream_kind.hpp"
#include "resume/resume_book.hpp"

namespace tidewire::resume {

class RecentItems {
 public:
  /// Bytes the kept items may take, their keys and bookkeeping included.
  static constexpr std::size_t default_budget_bytes = std::size_t{32} << 20;
  /// An item larger than this is not kept: a mark stands in its key's place instead.
  static constexpr std::size_t max_item_bytes = std::size_t{64} << 10;
  /// Items one read hands out at most: the client asks for the rest once it has sent them.
  static constexpr std::size_t page_items = 256;

  /// The budget all replays share: the bytes their items hold now, and the most they may.
  struct SharedBudget {
    std::shared_ptr<std::atomic<std::size_t>> held;
    std::size_t bytes = 0;
  };
  /// The id of the item of `kind` and `key` numbered `seq`.
  using IdOf = std::function<std::string(StreamKind kind, std::string_view key, std::uint64_t seq)>;

  RecentItems(std::size_t budget_bytes, SharedBudget replays, IdOf id_of);
  ~RecentItems();
  RecentItems(const RecentItems&) = delete;
  RecentItems& operator=(const RecentItems&) = delete;

  /// The messages after the one numbered `seq` are handled next: what is kept stays only
  /// when that goes on where the last message handled left off.
  void begin_after(std::uint64_t seq);
  /// Keeps the item of `kind` and `key` numbered `seq`, before it is sent (a channel
  /// carries one item a message at most: once sent, its channel's number is covered).
  /// Items of all events are not kept (their channel holds many), nor a second item of one
  /// key and number.
  void keep(StreamKind kind, std::string_view key, std::uint64_t seq, std::string_view json);
  /// The messages up to the one numbered `seq` are handled: their items are all kept.
  void handled_through(std::uint64_t seq);

  /// The items of `kind` and `key` numbered above `after` through `through`, oldest first,
  /// at most `page_items` (`read_through` then says where they stop), as ResumeBook::read
  /// gives them. None when the stretch does not cover them, when there are `limit` or more
  /// (the stream tells), or when the replays' budget is spent.
  std::optional<ResumeBook::Read> read(StreamKind kind, const std::string& key, std::uint64_t after,
                                       std::uint64_t through, std::size_t limit) const;

  /// Bytes the kept items take now.
  std::size_t kept_bytes() const;

 private:
  struct Dictionary;
  /// An item, or with `size` 0 the mark of one not kept.
  struct Kept {
    std::uint64_t seq;
    std::uint32_t size;
    std::string compressed;
  };
  using ByKey = std::unordered_map<std::string, std::deque<Kept>>;
  struct Oldest {
    std::size_t kind;
    ByKey::value_type* entries;
    std::size_t bytes;
  };

  void clear_locked(std::uint64_t seq);
  void drop_oldest_locked();
  void add_locked(std::size_t kind, std::string_view key, Kept kept);

  const std::size_t budget_bytes_;
  const SharedBudget replays_;
  const IdOf id_of_;
  mutable std::mutex mutex_;
  std::array<ByKey, 2> by_key_;
  std::array<std::shared_ptr<const Dictionary>, 2> dictionaries_;
  /// The kept items, oldest first, across keys.
  std::deque<Oldest> oldest_;
  std::size_t bytes_ = 0;
  bool started_ = false;
  /// Every item numbered above this, through `handled_through_` (and through the last
  /// one kept of each kind), is kept.
  std::uint64_t covered_after_ = 0;
  std::uint64_t handled_through_ = 0;
  std::array<std::uint64_t, 2> kept_through_{};
};

}  // namespace tidewire::resume
