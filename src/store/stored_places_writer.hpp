#pragma once
/// Writes, off the caller's thread and in groups, the place each event a fleet's instance
/// stored was stored from (FleetRecords::say_stored_blocking): the instance's consumer goes
/// on to the next message at once, and the records of a burst take one write. A record not
/// written (a store error, or a stop first) costs the other instances a read of the stored
/// event instead. Thread-safe.

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "store/blocking_executor.hpp"
#include "store/fleet_records.hpp"
#include "store/queued_requests.hpp"

namespace tidewire {

class StoredPlacesWriter {
 public:
  /// Records written in one go at most.
  static constexpr std::size_t max_group = 256;

  explicit StoredPlacesWriter(std::shared_ptr<FleetRecords> records);
  /// Writes what is queued, for a moment at most.
  ~StoredPlacesWriter();
  StoredPlacesWriter(const StoredPlacesWriter&) = delete;
  StoredPlacesWriter& operator=(const StoredPlacesWriter&) = delete;

  /// Queues a record; returns at once. Past `max_queued` records waiting, it is dropped.
  void say_stored(FleetRecords::StoredAt stored);

  static constexpr std::size_t max_queued = 100'000;

 private:
  void write_queued();

  std::shared_ptr<FleetRecords> records_;
  MeanwhileQueue<FleetRecords::StoredAt> queue_;
  std::atomic<std::size_t> queued_{0};
  BlockingExecutor writer_{1};
};

}  // namespace tidewire
