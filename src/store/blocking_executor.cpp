#include "store/blocking_executor.hpp"

namespace tidewire {

BlockingExecutor::BlockingExecutor(std::size_t threads) : pool_(threads) {}

BlockingExecutor::~BlockingExecutor() { pool_.join(); }

void BlockingExecutor::request_stop() { stopping_.store(true); }

bool BlockingExecutor::stopping() const { return stopping_.load(); }

bool BlockingExecutor::wait_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline, [this] { return jobs_ == 0; });
}

void BlockingExecutor::begin_job() {
  std::lock_guard lock(mutex_);
  ++jobs_;
}

void BlockingExecutor::end_job() {
  std::lock_guard lock(mutex_);
  if (--jobs_ == 0) idle_.notify_all();
}

}  // namespace tidewire
