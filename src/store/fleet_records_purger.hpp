#pragma once
/// Deletes, on a thread of its own, what no process of the fleet needs any more (the
/// records of stored places, the chain reads kept for replays): a purge can take seconds
/// after a burst, and the consumer, whose broadcasts and events wait behind whatever it
/// does, never waits for one. One purge at a time; one asked for while another runs is
/// passed over (the next comes a minute later). A stop ends a purge between its rounds.
/// Thread-safe.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "store/blocking_executor.hpp"
#include "store/fleet_records.hpp"

namespace tidewire {

class FleetRecordsPurger {
 public:
  explicit FleetRecordsPurger(std::shared_ptr<FleetRecords> records);
  /// Ends the purge under way between two rounds, waiting a moment at most.
  ~FleetRecordsPurger();
  FleetRecordsPurger(const FleetRecordsPurger&) = delete;
  FleetRecordsPurger& operator=(const FleetRecordsPurger&) = delete;

  /// Purges the records of stored places no process reading since `live_since_ms` needs
  /// (FleetRecords::purge_claims_blocking) and, when given, the chain reads kept before
  /// `chain_reads_before_ms`. Returns at once.
  void purge(std::string epoch, std::int64_t live_since_ms, std::optional<std::int64_t> chain_reads_before_ms);

 private:
  std::shared_ptr<FleetRecords> records_;
  std::atomic<bool> purging_{false};
  // Last, so that it is destroyed first: its thread uses the members above.
  BlockingExecutor purger_{1};
};

}  // namespace tidewire
