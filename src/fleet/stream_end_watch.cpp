#include "fleet/stream_end_watch.hpp"

#include "common/log_targets.hpp"
#include "common/logging.hpp"

namespace tidewire::fleet {

StreamEndWatch::StreamEndWatch(Look look, std::chrono::milliseconds interval)
    : look_(std::move(look)), interval_(interval), thread_([this] { run(); }) {}

StreamEndWatch::~StreamEndWatch() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void StreamEndWatch::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    lock.unlock();
    Result<std::optional<std::int64_t>> end = look_();
    if (end) {
      end_.store(end->value_or(-1), std::memory_order_relaxed);
    } else {
      logging::logger_for(log_targets::amqp_consumer)
          ->debug("Failed to look at the end of the event stream: {}", end.error().message);
    }
    lock.lock();
    wake_.wait_for(lock, interval_, [this] { return stop_; });
  }
}

}  // namespace tidewire::fleet
