#include "sse/catchup_history.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace tidewire {

bool HistoryBudget::try_take(std::size_t bytes) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || held > limit_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

bool HistoryBudget::take_reclaiming(std::size_t bytes, std::chrono::milliseconds wait) {
  if (try_take(bytes)) return true;
  if (bytes > limit_) return false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(mutex_);
  while (!try_take(bytes)) {
    // Replays that stall now or while this waits are asked to let go; their bytes come
    // back when their loops have ended them.
    std::vector<LetGo> asked;
    for (auto& [id, let_go] : stalled_) asked.push_back(std::move(let_go));
    stalled_.clear();
    if (!asked.empty()) {
      lock.unlock();
      for (LetGo& let_go : asked) let_go();
      lock.lock();
      continue;
    }
    if (given_back_.wait_until(lock, deadline) == std::cv_status::timeout) return try_take(bytes);
  }
  return true;
}

void HistoryBudget::give_back(std::size_t bytes) {
  held_.fetch_sub(bytes, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  given_back_.notify_all();
}

std::uint64_t HistoryBudget::replay_stalled(LetGo let_go) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = ++next_stalled_;
  stalled_.emplace(id, std::move(let_go));
  given_back_.notify_all();  // a query waiting for room may ask it
  return id;
}

void HistoryBudget::replay_resumed(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  stalled_.erase(id);
}

namespace {

/// Texts are kept in blocks of at least this size; a larger item gets a block of its own.
constexpr std::size_t block_bytes = 64 * 1024;
/// How long a query waits for room: for replays to stall (a replay counts as stalled after
/// two seconds without progress, looked at every second) and give their bytes back.
constexpr std::chrono::seconds reclaim_wait{5};

}  // namespace

std::string_view CatchupHistory::item(std::size_t i) const {
  const Item& at = items_[i];
  return std::string_view(blocks_[at.block]).substr(at.begin, at.end - at.begin);
}

std::size_t CatchupHistory::first_since(std::int64_t since_ms) const {
  const auto first = std::lower_bound(items_.begin(), items_.end(), since_ms,
                                      [](const Item& item, std::int64_t since) { return item.created_ms < since; });
  return static_cast<std::size_t>(first - items_.begin());
}

CatchupHistoryBuilder::CatchupHistoryBuilder(std::shared_ptr<HistoryBudget> budget) : budget_(std::move(budget)) {}

CatchupHistoryBuilder::~CatchupHistoryBuilder() {
  if (taken_ > 0) budget_->give_back(taken_);
}

Result<void> CatchupHistoryBuilder::take(std::size_t bytes) {
  if (!budget_->take_reclaiming(bytes, reclaim_wait)) {
    return Error{fmt::format("catch-up histories would hold more than their {} bytes", budget_->limit())};
  }
  taken_ += bytes;
  history_->bytes_ += bytes;
  return {};
}

Result<void> CatchupHistoryBuilder::add(const MongodbOsEventPayload& document) {
  const std::string json = all_events_item_of(document).to_json_text();
  std::vector<std::string>& blocks = history_->blocks_;
  std::vector<CatchupHistory::Item>& items = history_->items_;
  if (items.size() == items.capacity()) {
    const std::size_t grown = std::max<std::size_t>(64, 2 * items.capacity());
    if (Result<void> taken = take((grown - items.capacity()) * sizeof(CatchupHistory::Item)); !taken) return taken;
    items.reserve(grown);
  }
  if (blocks.empty() || blocks.back().capacity() - blocks.back().size() < json.size()) {
    const std::size_t capacity = std::max(block_bytes, json.size());
    if (Result<void> taken = take(capacity); !taken) return taken;
    blocks.emplace_back().reserve(capacity);
  }
  std::string& block = blocks.back();
  const auto begin = static_cast<std::uint32_t>(block.size());
  block += json;
  items.push_back(CatchupHistory::Item{static_cast<std::uint32_t>(blocks.size() - 1), begin,
                                       static_cast<std::uint32_t>(block.size()), document.event_created_at_ms});
  return {};
}

std::shared_ptr<const CatchupHistory> CatchupHistoryBuilder::finish() {
  const std::size_t taken = std::exchange(taken_, 0);
  history_->budget_ = budget_;
  return std::shared_ptr<const CatchupHistory>(history_.release(),
                                               [budget = budget_, taken](const CatchupHistory* history) {
                                                 budget->give_back(taken);
                                                 delete history;
                                               });
}

}  // namespace tidewire
