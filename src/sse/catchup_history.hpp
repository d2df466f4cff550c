#pragma once
/// The stored events of one catch-up window as the JSON texts of their all-events items,
/// rendered once and kept back to back in one block. Immutable once built and shared by
/// every client whose query it answered; its bytes count against the budget it was built
/// under for as long as it lives.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "models/os_event_payload.hpp"

namespace tidewire {

/// Bytes that all catch-up histories together may hold. Thread-safe.
class HistoryBudget {
 public:
  explicit HistoryBudget(std::size_t limit) : limit_(limit) {}

  /// Takes `bytes` when they fit under the limit with what is held already.
  bool try_take(std::size_t bytes);
  void give_back(std::size_t bytes);

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

class CatchupHistory {
 public:
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  /// The JSON text of item `i`, oldest first.
  std::string_view item(std::size_t i) const;
  /// The JSON texts and their offsets.
  std::size_t bytes() const { return text_.size() + ends_.size() * sizeof(std::size_t); }

 private:
  friend class CatchupHistoryBuilder;
  std::string text_;
  std::vector<std::size_t> ends_;
};

/// Builds one history, taking its bytes from the budget as it grows: a window that would
/// pass the budget fails instead of growing further. What a failed build took goes back.
class CatchupHistoryBuilder {
 public:
  explicit CatchupHistoryBuilder(std::shared_ptr<HistoryBudget> budget);
  ~CatchupHistoryBuilder();
  CatchupHistoryBuilder(const CatchupHistoryBuilder&) = delete;
  CatchupHistoryBuilder& operator=(const CatchupHistoryBuilder&) = delete;

  /// Renders the all-events item of the next stored document.
  Result<void> add(const MongodbOsEventPayload& document);
  /// The finished history; its bytes go back to the budget when the last holder lets go.
  std::shared_ptr<const CatchupHistory> finish();

 private:
  std::shared_ptr<HistoryBudget> budget_;
  std::unique_ptr<CatchupHistory> history_ = std::make_unique<CatchupHistory>();
  std::size_t taken_ = 0;
};

}  // namespace tidewire
