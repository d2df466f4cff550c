#include "store/stored_places_writer.hpp"

#include <algorithm>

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

StoredPlacesWriter::StoredPlacesWriter(std::shared_ptr<FleetRecords> records)
    : StoredPlacesWriter(
          [records = std::move(records)](const std::vector<FleetRecords::StoredAt>& group) {
            return records->say_stored_blocking(group);
          },
          Gathering{}) {}

StoredPlacesWriter::StoredPlacesWriter(Write write, Gathering gathering)
    : write_(std::move(write)), gathering_(gathering) {}

StoredPlacesWriter::~StoredPlacesWriter() {
  end_gathering(true);
  writer_.wait_idle(std::chrono::steady_clock::now() + stop_longest);
  writer_.request_stop();
}

void StoredPlacesWriter::end_gathering(bool finishing) {
  {
    std::lock_guard lock(gather_mutex_);
    at_once_ = true;
    finishing_ = finishing_ || finishing;
  }
  gather_end_.notify_all();
}

void StoredPlacesWriter::say_stored(FleetRecords::StoredAt stored, bool at_once) {
  // The store has been away for long: more records are not kept, and their events are
  // looked up in the events collection instead.
  if (queued_.load() >= max_queued) return;
  queued_.fetch_add(1);
  if (queue_.add(std::move(stored))) writer_.post([this] { write_queued(); });
  if (at_once || queue_.size() >= max_group) end_gathering(false);
}

void StoredPlacesWriter::write_queued() {
  for (;;) {
    {
      // What comes until the gathering ends goes in the next write.
      std::unique_lock lock(gather_mutex_);
      gather_end_.wait_until(lock, gathered_until_,
                             [this] { return at_once_ || finishing_ || queue_.size() >= max_group; });
      at_once_ = false;
    }
    std::vector<FleetRecords::StoredAt> group = queue_.take(max_group);
    if (group.empty()) return;
    queued_.fetch_sub(group.size());
    if (writer_.stopping()) continue;
    const auto began = std::chrono::steady_clock::now();
    if (Result<void> written = write_(group); !written) {
      logger()->warn("Failed to record where {} stored events came from in the event stream: {}", group.size(),
                     written.error().message);
    }
    const auto took = std::chrono::steady_clock::now() - began;
    gathered_until_ = began + std::clamp<std::chrono::steady_clock::duration>(
                                  took * gathering_.per_write, gathering_.shortest, gathering_.longest);
  }
}

}  // namespace tidewire
