#pragma once
/// What the instances of a fleet share in the store besides the events, in small
/// collections beside them. "<events>_fleet" holds the fleet's digest, its epochs, its
/// resume key and one checkpoint per process (each written by its process alone, replaced
/// whole: no two writers meet on a document). "<events>_fleet_claims" holds the place each
/// stored event was stored from, kept only while some process may still read that place.
/// "<events>_fleet_reads" holds the chain reads kept for replays. Every call blocks;
/// thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tidewire {

class MongoDbClient;

class FleetRecords {
 public:
  /// Where a process of the fleet has read the stream to: the epoch, the offset of the
  /// last message it handled and that message's digest.
  struct Checkpoint {
    std::string epoch;
    std::int64_t offset = -1;
    std::string digest;
    std::int64_t at_ms = 0;
  };
  explicit FleetRecords(std::shared_ptr<MongoDbClient> store);

  /// Records the digest of this instance's settings unless the fleet has one already; the
  /// fleet's digest, which an instance must match to join.
  Result<std::string> join_blocking(const std::string& digest);

  /// The tag and secret that seal the fleet's resume ids: made by the instance that asks
  /// first, read by the others.
  struct ResumeKey {
    std::string tag;
    std::string secret;
  };
  Result<ResumeKey> resume_key_blocking();

  /// The epoch that follows `previous` (empty: the first one): made by the process that
  /// asks first, read by the others, so that all agree.
  Result<std::string> epoch_after_blocking(const std::string& previous);
  /// The newest epoch of the fleet; empty when it has none yet.
  Result<std::string> latest_epoch_blocking();

  /// Replaces this process's checkpoint, stamped with the time it is written (a process
  /// whose checkpoint is old is gone).
  Result<void> record_checkpoint_blocking(const std::string& process, const Checkpoint& checkpoint);
  /// The furthest checkpoint of `epoch` among the processes; none when none has one.
  Result<std::optional<Checkpoint>> furthest_checkpoint_blocking(const std::string& epoch);

  /// Deletes what no process may need again, when `epoch` is the newest: the records of
  /// stored places of other epochs, those below the slowest checkpoint of `epoch` written
  /// since `live_since_ms` (processes quiet since then are gone), and checkpoints not
  /// written for a day. How many records went. Records go in rounds of
  /// `purge_round_offsets` offsets from the lowest left, for `purge_longest` at most (the
  /// rest goes next time), and between rounds `should_stop` may end it early.
  static constexpr std::int64_t purge_round_offsets = 4096;
  static constexpr std::chrono::seconds purge_longest{20};
  Result<std::int64_t> purge_claims_blocking(const std::string& epoch, std::int64_t live_since_ms,
                                             const std::function<bool()>& should_stop = {});

  /// Where an event was stored from: the epoch and offset of its message.
  struct Place {
    std::string epoch;
    std::int64_t offset = -1;
  };
  struct StoredAt {
    std::string message_id;
    Place place;
  };
  /// Records in "<events>_fleet_claims" the place each event of `stored` was stored from,
  /// so that the other instances, finding it stored, learn whether from the same message;
  /// one write for all, an event recorded before left as it is.
  Result<void> say_stored_blocking(const std::vector<StoredAt>& stored);
  /// The indexes by which those records, and the chain reads kept for replays, are read
  /// and purged by offset.
  Result<void> index_records_blocking();
  /// The recorded places of `message_id`, wherever it was stored from, and of the events
  /// stored from the offsets of `epoch` from `first` to `last`, read together, by message
  /// id: an instance behind the one that stores finds the places of its next messages
  /// recorded already, and one read serves many of them (on the development store every
  /// read scans the collection). Of the range, at most `max_stored_places_read`; `last`
  /// below `first`: the record of `message_id` alone.
  static constexpr std::size_t max_stored_places_read = 4096;
  Result<std::map<std::string, Place>> stored_places_blocking(const std::string& message_id, const std::string& epoch,
                                                              std::int64_t first, std::int64_t last);
  /// The place the event `message_id` was stored from, read from the stored event itself
  /// (a read of the events collection, for when the record is missing: its writer went
  /// away first, or it was purged).
  Result<std::optional<Place>> stored_place_of_event_blocking(const std::string& message_id);

  /// With resume on: the index by which a replay finds the events stored from the places
  /// it reads, and the offsets of `epoch` from `first` to `last` that events were stored
  /// from (an event stored from another place, a second delivery, is not among them).
  Result<void> index_stored_places_blocking();
  Result<std::set<std::int64_t>> stored_offsets_blocking(const std::string& epoch, std::int64_t first,
                                                         std::int64_t last);

  /// What a chain read at a place gave, kept in "<events>_fleet_reads" so that every
  /// instance, and every replay, sends the same: the deposit's key and JSON, or no JSON
  /// when the read or its decoding failed.
  struct ChainRead {
    std::string key;
    std::string json;
  };
  /// Keeps `read` as the outcome of the chain read at `offset` of `epoch` unless one was
  /// kept before; the outcome that holds.
  Result<ChainRead> keep_chain_read_blocking(const std::string& epoch, std::int64_t offset, const ChainRead& read);
  /// The outcomes kept for the offsets of `epoch` from `first` to `last`.
  Result<std::map<std::int64_t, ChainRead>> chain_reads_blocking(const std::string& epoch, std::int64_t first,
                                                                 std::int64_t last);
  /// Deletes the outcomes kept before `before_ms`, in rounds as the records are; how many
  /// went.
  Result<std::int64_t> purge_chain_reads_blocking(std::int64_t before_ms, const std::function<bool()>& should_stop = {});

  const std::string& collection() const { return collection_; }
  const std::string& claims_collection() const { return claims_collection_; }

 private:
  std::shared_ptr<MongoDbClient> store_;
  std::string collection_;
  std::string claims_collection_;
  std::string reads_collection_;
};

}  // namespace tidewire
