#pragma once
/// Where one process reads its fleet's stream, kept across the consumer's runs: the epoch,
/// the last message it handled (its checkpoint, also kept in the store under the process's
/// own id), and whether the next run begins a new epoch at the stream's first message.
/// The consumer's thread alone uses it.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "fleet/stream_end_watch.hpp"
#include "state/service_status.hpp"
#include "store/fleet_records.hpp"
#include "store/fleet_records_purger.hpp"
#include "store/insert_outcome.hpp"

namespace tidewire {

struct FleetReading {
  std::shared_ptr<FleetRecords> records;
  /// This process's id among the fleet's processes.
  std::string process;
  /// The epoch read; empty until the first run knows it.
  std::string epoch;
  /// The last message this process handled, in `epoch`.
  std::optional<FleetRecords::Checkpoint> own;
  /// The next run begins `epoch` at the stream's first message.
  bool from_first = false;
  /// A run has consumed the stream before (the next one reads it again).
  bool consumed_before = false;
  /// Since when the stream has been seen ending before `own` (or sending nothing).
  std::optional<std::chrono::steady_clock::time_point> short_since;
  /// With resume on: how long the chain reads kept for replays are kept.
  std::optional<std::chrono::seconds> chain_reads_kept_for;
  /// When the checkpoint was last stored, and the claims last purged.
  std::chrono::steady_clock::time_point recorded{};
  std::chrono::steady_clock::time_point purged{};
  /// What purges the records no process needs, off the consumer's thread; made by the
  /// first purge.
  std::unique_ptr<FleetRecordsPurger> purger;
  /// Readiness waits until the stream is read up to where it ended when the process
  /// started (`catch_up_to`, looked at by the first run).
  std::shared_ptr<ServiceStatus> status;
  bool catch_up_known = false;
  std::optional<std::int64_t> catch_up_to;
  /// The stream's end, for how far behind this process is; made by the first run.
  std::unique_ptr<fleet::StreamEndWatch> end_watch;
  /// The outcomes of the broadcasts inserted ahead of their handling, by message id, until
  /// their handling takes them (see insert_broadcasts_ahead); those of the last look-ahead
  /// only. `took_stored_ahead`: the last insert took such an outcome, stored.
  struct InsertedAhead {
    std::string epoch;
    std::int64_t offset;
    InsertOutcome outcome;
  };
  std::map<std::string, InsertedAhead> inserted_ahead;
  bool took_stored_ahead = false;
  /// The places of stored events last read (FleetRecords::stored_places_blocking), by
  /// message id: those of the messages after the one looked up come with it, so that a
  /// process behind the one storing reads them once, not once a message. A record, once
  /// written, is not changed: a place read stays true.
  std::map<std::string, FleetRecords::Place> places_read;
  /// The message whose look-up read them.
  std::string places_read_for;
};

}  // namespace tidewire
