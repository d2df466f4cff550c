#include "store/stored_places_writer.hpp"

#include "common/log_targets.hpp"
#include "common/logging.hpp"

namespace tidewire {
namespace {

/// How long the records still queued at a stop may take to be written (those left are
/// looked up in the events collection by the other instances).
constexpr std::chrono::milliseconds stop_longest{500};

auto logger() {
  static const auto instance = logging::logger_for(log_targets::amqp_consumer);
  return instance;
}

}  // namespace

StoredPlacesWriter::StoredPlacesWriter(std::shared_ptr<FleetRecords> records) : records_(std::move(records)) {}

StoredPlacesWriter::~StoredPlacesWriter() {
  writer_.wait_idle(std::chrono::steady_clock::now() + stop_longest);
  writer_.request_stop();
}

void StoredPlacesWriter::say_stored(FleetRecords::StoredAt stored) {
  // The store has been away for long: more records are not kept, and their events are
  // looked up in the events collection instead.
  if (queued_.load() >= max_queued) return;
  queued_.fetch_add(1);
  if (queue_.add(std::move(stored))) writer_.post([this] { write_queued(); });
}

void StoredPlacesWriter::write_queued() {
  for (;;) {
    std::vector<FleetRecords::StoredAt> group = queue_.take(max_group);
    if (group.empty()) return;
    queued_.fetch_sub(group.size());
    if (writer_.stopping()) continue;
    if (Result<void> written = records_->say_stored_blocking(group); !written) {
      logger()->warn("Failed to record where {} stored events came from in the event stream: {}", group.size(),
                     written.error().message);
    }
  }
}

}  // namespace tidewire
