#include "sse/catchup_history.hpp"

#include <fmt/format.h>

namespace tidewire {

bool HistoryBudget::try_take(std::size_t bytes) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || held > limit_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void HistoryBudget::give_back(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

std::string_view CatchupHistory::item(std::size_t i) const {
  const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
  return std::string_view(text_).substr(begin, ends_[i] - begin);
}

CatchupHistoryBuilder::CatchupHistoryBuilder(std::shared_ptr<HistoryBudget> budget) : budget_(std::move(budget)) {}

CatchupHistoryBuilder::~CatchupHistoryBuilder() {
  if (taken_ > 0) budget_->give_back(taken_);
}

Result<void> CatchupHistoryBuilder::add(const MongodbOsEventPayload& document) {
  const std::string json = all_events_item_of(document).to_json_text();
  const std::size_t bytes = json.size() + sizeof(std::size_t);
  if (!budget_->try_take(bytes)) {
    return Error{fmt::format("catch-up histories would hold more than their {} bytes", budget_->limit())};
  }
  taken_ += bytes;
  history_->text_ += json;
  history_->ends_.push_back(history_->text_.size());
  return {};
}

std::shared_ptr<const CatchupHistory> CatchupHistoryBuilder::finish() {
  history_->text_.shrink_to_fit();
  history_->ends_.shrink_to_fit();
  const std::size_t taken = std::exchange(taken_, 0);
  return std::shared_ptr<const CatchupHistory>(history_.release(),
                                               [budget = budget_, taken](const CatchupHistory* history) {
                                                 budget->give_back(taken);
                                                 delete history;
                                               });
}

}  // namespace tidewire
