#pragma once
/// Writes, off the caller's thread and in groups, the place each event a fleet's instance
/// stored was stored from (FleetRecords::say_stored_blocking): the instance's consumer goes
/// on to the next message at once. During a burst the records gather between writes, for
/// a time in proportion to what the last write took, so that writing them takes a small
/// share of the store's time whatever a write costs (on the development store a write of
/// one record costs about as much as one of a hundred); the first record after a quiet
/// spell, and one said `at_once`, is written without gathering. A record not written (a
/// store error, or a stop first) costs the other instances a read of the stored event
/// instead. Thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/result.hpp"
#include "store/blocking_executor.hpp"
#include "store/fleet_records.hpp"
#include "store/queued_requests.hpp"

namespace tidewire {

class StoredPlacesWriter {
 public:
  /// Records written in one go at most.
  static constexpr std::size_t max_group = 256;

  /// How long records gather after a write began: `per_write` times what that write took,
  /// within `shortest` and `longest`. An instance behind the one storing waits up to
  /// `longest` more for a record during a burst.
  struct Gathering {
    int per_write = 30;
    std::chrono::milliseconds shortest{2};
    std::chrono::milliseconds longest{100};
  };

  /// Writes one group of records; blocks.
  using Write = std::function<Result<void>(const std::vector<FleetRecords::StoredAt>&)>;

  explicit StoredPlacesWriter(std::shared_ptr<FleetRecords> records);
  StoredPlacesWriter(Write write, Gathering gathering);
  /// Writes what is queued at once, for a moment at most.
  ~StoredPlacesWriter();
  StoredPlacesWriter(const StoredPlacesWriter&) = delete;
  StoredPlacesWriter& operator=(const StoredPlacesWriter&) = delete;

  /// Queues a record; returns at once. `at_once`: the gathering ends now (for a record
  /// somebody waits for, such as a broadcast's). Past `max_queued` records waiting, it is
  /// dropped.
  void say_stored(FleetRecords::StoredAt stored, bool at_once = false);

  static constexpr std::size_t max_queued = 100'000;

 private:
  void write_queued();
  /// Ends the gathering under way.
  void end_gathering(bool finishing);

  Write write_;
  Gathering gathering_;
  /// When the gathering after the last write ends; the writer's thread alone uses it.
  std::chrono::steady_clock::time_point gathered_until_{};
  MeanwhileQueue<FleetRecords::StoredAt> queue_;
  std::atomic<std::size_t> queued_{0};
  /// What ends a gathering early: a whole group waiting, a record said at once, the stop.
  std::mutex gather_mutex_;
  std::condition_variable gather_end_;
  bool at_once_ = false;
  bool finishing_ = false;
  BlockingExecutor writer_{1};
};

}  // namespace tidewire
