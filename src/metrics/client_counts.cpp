#include "metrics/client_counts.hpp"

#include "common/helpers/quoted_excerpt.hpp"
#include "common/log_targets.hpp"
#include "common/logging.hpp"

namespace tidewire {

void ClientCounts::stream_opened(StreamKind kind, std::string_view key) {
  std::lock_guard lock(mutex_);
  ++map(kind)[std::string(key)];
  ++total(kind);
}

std::size_t ClientCounts::stream_closed(StreamKind kind, std::string_view key) {
  static const auto request_logger =
      logging::logger_for(log_targets::request_subscription_stream);
  static const auto deposit_logger =
      logging::logger_for(log_targets::deposit_subscription_stream);
  const auto& logger = kind == StreamKind::request ? request_logger : deposit_logger;
  std::lock_guard lock(mutex_);
  std::size_t remaining = 0;
  Map& counts = map(kind);
  auto it = counts.find(std::string(key));
  if (it != counts.end() && it->second > 0) {
    remaining = it->second - 1;
    --total(kind);
  }
  if (remaining > 0) {
    it->second = remaining;
  } else if (it != counts.end()) {
    counts.erase(it);
  }
  // Written while the lock is held, so that two streams of one key closing at once log
  // their remaining counts in the order they were taken.
  logger->info("SSE client disconnected from stream: {}. Remaining clients: {}", cut_for_log(key), remaining);
  return remaining;
}

void ClientCounts::all_events_opened() {
  std::lock_guard lock(mutex_);
  ++all_events_;
}

std::size_t ClientCounts::all_events_closed() {
  static const auto logger = logging::logger_for(log_targets::catchup_events_stream);
  std::lock_guard lock(mutex_);
  if (all_events_ > 0) --all_events_;
  const std::size_t remaining = all_events_;
  logger->info("SSE catchup client disconnected. All events clients: {}", remaining);
  return remaining;
}

ClientCounts::HealthCounts ClientCounts::health() const {
  std::lock_guard lock(mutex_);
  return HealthCounts{all_events_, request_total_, deposit_total_};
}

ClientCounts::BroadcastCounts ClientCounts::for_broadcast() const {
  std::lock_guard lock(mutex_);
  return BroadcastCounts{request_total_, all_events_};
}

std::size_t ClientCounts::count_of(StreamKind kind, std::string_view key) const {
  std::lock_guard lock(mutex_);
  const Map& counts = map(kind);
  auto it = counts.find(std::string(key));
  return it == counts.end() ? 0 : it->second;
}

}  // namespace tidewire
