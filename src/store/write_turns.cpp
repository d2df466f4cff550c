#include "store/write_turns.hpp"

#include <algorithm>

namespace tidewire {

void WriteTurns::Held::release() {
  if (turns_ == nullptr) return;
  turns_->give_back();
  turns_ = nullptr;
}

WriteTurns::Held WriteTurns::take(Turn turn) {
  std::unique_lock lock(mutex_);
  if (turn == Turn::first) {
    ++first_waiting_;
    free_.wait(lock, [&] { return !taken_; });
    --first_waiting_;
  } else {
    // Bounded, so that a writer that announced itself and is late costs a moment at most.
    free_.wait_for(lock, longest_yield, [&] { return !taken_ && first_waiting_ == 0 && first_expected_ == 0; });
    free_.wait(lock, [&] { return !taken_ && first_waiting_ == 0; });
  }
  taken_ = true;
  return Held(*this);
}

void WriteTurns::expect_first() {
  std::lock_guard lock(mutex_);
  ++first_expected_;
}

void WriteTurns::expected_first_came(std::size_t count) {
  {
    std::lock_guard lock(mutex_);
    first_expected_ -= std::min(count, first_expected_);
  }
  free_.notify_all();
}

void WriteTurns::give_back() {
  {
    std::lock_guard lock(mutex_);
    taken_ = false;
  }
  free_.notify_all();
}

}  // namespace tidewire
