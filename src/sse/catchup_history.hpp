#pragma once
/// The stored events of one catch-up window as the JSON texts of their all-events items,
/// rendered once and kept back to back in one block. Immutable once built and shared by
/// every client whose query it answered; its bytes count against the budget it was built
/// under for as long as it lives.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "models/os_event_payload.hpp"

namespace tidewire {

/// Bytes that all catch-up histories together may hold. Clients whose replay has stalled
/// (their socket takes nothing) can be asked to let go of theirs when a new history needs
/// the room, so that clients that never read cannot keep a later client from its history.
/// Thread-safe.
class HistoryBudget {
 public:
  explicit HistoryBudget(std::size_t limit) : limit_(limit) {}

  /// Takes `bytes` when they fit under the limit with what is held already.
  bool try_take(std::size_t bytes);
  /// Takes `bytes`; when they do not fit, asks every stalled holder (and every holder that
  /// stalls meanwhile) to let go, and waits up to `wait` for the bytes to come back.
  bool take_reclaiming(std::size_t bytes, std::chrono::milliseconds wait);
  void give_back(std::size_t bytes);

  /// Makes the holder let go of its history soon; called once, from any thread.
  using LetGo = std::function<void()>;
  /// A holder whose replay stalls; the id is for `replay_resumed`.
  std::uint64_t replay_stalled(LetGo let_go);
  /// The holder of `id` writes again, or is gone.
  void replay_resumed(std::uint64_t id);

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  std::mutex mutex_;
  std::condition_variable given_back_;
  std::uint64_t next_stalled_ = 0;
  /// By id, and so from the longest stalled on.
  std::map<std::uint64_t, LetGo> stalled_;
};

class CatchupHistory {
 public:
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  /// The JSON text of item `i`, oldest first.
  std::string_view item(std::size_t i) const;
  /// The first item created at or after `since_ms` (`size()` when none is): where the
  /// replay of a client whose window starts there begins.
  std::size_t first_since(std::int64_t since_ms) const;
  /// The bytes allocated for the texts and their index, capacity and not only size.
  std::size_t bytes() const { return bytes_; }
  /// The budget the history's bytes count against.
  const std::shared_ptr<HistoryBudget>& budget() const { return budget_; }

 private:
  friend class CatchupHistoryBuilder;
  struct Item {
    std::uint32_t block;
    std::uint32_t begin;
    std::uint32_t end;
    std::int64_t created_ms;
  };
  /// The texts, back to back in blocks that never move once allocated: a history grows
  /// without copies of what it holds already.
  std::vector<std::string> blocks_;
  std::vector<Item> items_;
  std::size_t bytes_ = 0;
  std::shared_ptr<HistoryBudget> budget_;
};

/// Builds one history, taking its bytes from the budget as they are allocated (asking
/// stalled replays to let go of theirs when the budget is spent): a window that would
/// still pass the budget fails instead of growing further. What a failed build took goes
/// back.
class CatchupHistoryBuilder {
 public:
  explicit CatchupHistoryBuilder(std::shared_ptr<HistoryBudget> budget);
  ~CatchupHistoryBuilder();
  CatchupHistoryBuilder(const CatchupHistoryBuilder&) = delete;
  CatchupHistoryBuilder& operator=(const CatchupHistoryBuilder&) = delete;

  /// Renders the all-events item of the next stored document (documents come oldest first).
  Result<void> add(const MongodbOsEventPayload& document);
  /// The finished history; its bytes go back to the budget when the last holder lets go.
  std::shared_ptr<const CatchupHistory> finish();

 private:
  std::shared_ptr<HistoryBudget> budget_;
  std::unique_ptr<CatchupHistory> history_ = std::make_unique<CatchupHistory>();
  std::size_t taken_ = 0;

  /// Takes `bytes` more from the budget for this history.
  Result<void> take(std::size_t bytes);
};

}  // namespace tidewire
