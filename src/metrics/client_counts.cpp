#include "metrics/client_counts.hpp"

#include "common/log_targets.hpp"
#include "common/logging.hpp"

namespace tidewire {

void ClientCounts::stream_opened(metrics::StreamKind kind, std::string_view key) {
  std::lock_guard lock(mutex_);
  ++map(kind)[std::string(key)];
}

std::size_t ClientCounts::stream_closed(metrics::StreamKind kind, std::string_view key) {
  static const auto request_logger =
      logging::logger_for(log_targets::request_subscription_stream);
  static const auto deposit_logger =
      logging::logger_for(log_targets::deposit_subscription_stream);
  const auto& logger = kind == metrics::StreamKind::request ? request_logger : deposit_logger;
  std::lock_guard lock(mutex_);
  Map& counts = map(kind);
  auto it = counts.find(std::string(key));
  std::size_t remaining = it == counts.end() || it->second == 0 ? 0 : it->second - 1;
  if (remaining > 0) {
    it->second = remaining;
  } else if (it != counts.end()) {
    counts.erase(it);
  }
  logger->info("SSE client disconnected from stream: {}. Remaining clients: {}", key, remaining);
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
  logger->info("SSE catchup client disconnected. All events clients: {}", all_events_);
  return all_events_;
}

std::size_t ClientCounts::sum(const Map& counts) {
  std::size_t total = 0;
  for (const auto& [key, count] : counts) total += count;
  return total;
}

ClientCounts::HealthCounts ClientCounts::health() const {
  std::lock_guard lock(mutex_);
  return HealthCounts{all_events_, sum(request_specific_), sum(deposit_specific_)};
}

ClientCounts::BroadcastCounts ClientCounts::for_broadcast() const {
  std::lock_guard lock(mutex_);
  return BroadcastCounts{sum(request_specific_), all_events_};
}

std::size_t ClientCounts::count_of(metrics::StreamKind kind, std::string_view key) const {
  std::lock_guard lock(mutex_);
  const Map& counts = map(kind);
  auto it = counts.find(std::string(key));
  return it == counts.end() ? 0 : it->second;
}

}  // namespace tidewire
