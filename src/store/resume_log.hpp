#pragma once
/// What the streams sent, kept for clients that resume by event id, in the collection
/// `<events collection>_resume`: each item's stream kind, key, sequence number, time and
/// exact JSON. Items are stored in blocks, one document holding the consecutive items of a
/// kind written together, packed into one binary field (see resume_block.hpp); blocks of a
/// few items are merged into larger ones as they come, so that the log stays a few
/// documents per thousand items whatever the rate. Sequence numbers are given out here,
/// one series per stream kind, from ranges reserved in the store first (so a restart goes
/// on past every number given out, whatever was purged); items are written in groups by
/// one writer thread, which hands each stored item to its `send` call before it writes the
/// next group, so the items of a kind are sent in the order of their numbers whoever
/// produced them. Blocks whose newest item is older than the retention are purged
/// periodically. Thread-safe; shared.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/helpers/wall_clock.hpp"
#include "common/result.hpp"
#include "models/stream_kind.hpp"
#include "resume/resume_book.hpp"
#include "resume/resume_id.hpp"
#include "store/blocking_executor.hpp"
#include "store/insert_outcome.hpp"
#include "store/queued_requests.hpp"

namespace tidewire {

class MongoDbClient;

using resume::LoggedItem;

/// An item to keep and then send.
struct ResumeEntry {
  StreamKind kind = StreamKind::all_events;
  /// The stream's key; empty for all events.
  std::string key;
  std::string json;
  /// What the item was made from (an event's message id), kept with it. Empty: none.
  std::string source;
  /// Runs on the writer thread once the item is stored, before later items are sent.
  std::function<void(const resume::StreamPlace&, const std::string& id)> send;
  /// Whether an item of this kind and source may have been kept before (its event came
  /// again): the log is searched first, and an item found there is answered `duplicate`
  /// instead of being kept and sent again.
  bool check_source = false;
};

class ResumeLog final : public resume::ResumeBook {
 public:
  /// Items of a group written at once at most.
  static constexpr std::size_t group_size = 256;
  /// Bytes of JSON a block holds at most (an item larger than that has a block of its own).
  static constexpr std::size_t block_bytes = std::size_t{4} << 20;
  /// Numbers one block spans at most: a read for the items after n looks at the blocks
  /// that begin after n - block_span.
  static constexpr std::uint64_t block_span = 4096;
  /// Threads of the replay reads and the purge.
  static constexpr std::size_t read_threads = 2;

  /// Opens the log beside `store`'s events collection: the instance's tag and secret
  /// (made on first use), the indexes, and each kind's last sequence number. Items are
  /// stamped, expire and are purged by `clock`, which outlives the log. Blocks.
  static Result<std::shared_ptr<ResumeLog>> open_blocking(std::shared_ptr<MongoDbClient> store,
                                                          std::chrono::seconds retention,
                                                          const WallClock& clock = WallClock::system());
  ~ResumeLog() override;
  ResumeLog(const ResumeLog&) = delete;
  ResumeLog& operator=(const ResumeLog&) = delete;

  const resume::ResumeIds& ids() const { return ids_; }
  std::chrono::seconds retention() const { return retention_; }
  /// The clock the log's items are stamped by, and the retention counted on.
  const WallClock& clock() const { return *clock_; }
  const std::string& collection() const { return collection_; }
  /// The highest sequence number of `kind` given out before the log was opened.
  std::uint64_t seeded_seq(StreamKind kind) const { return seeded_[static_cast<std::size_t>(kind)]; }

  /// Told of numbers given to items whose write failed without saying whether they were
  /// stored (a time-out): such items may be replayed from the store although never sent.
  void on_unknown_fate(std::function<void(StreamKind, std::uint64_t seq)> tell) {
    unknown_fate_ = std::move(tell);
  }

  /// Writes `entry` with the next group and calls `done` with the outcome, on the writer
  /// thread, after the entry's `send`.
  void write(ResumeEntry entry, std::function<void(InsertOutcome)> done);
  /// The same for threads that may block: waits for the outcome.
  InsertOutcome write_blocking(ResumeEntry entry);
  /// The same for coroutines: resumes on the caller's executor.
  boost::asio::awaitable<InsertOutcome> write_async(ResumeEntry entry);

  using Items = resume::LoggedItems;
  /// Bytes the items of one shared read may hold at most: the clients whose items would go
  /// past it get an error (and come back for a later read).
  static constexpr std::size_t read_budget_bytes = std::size_t{64} << 20;

  /// The stored items of `kind` (and `key`, for a keyed kind) with `after < seq <= through`,
  /// oldest first, at most `limit`; read on the log's own threads. The reads of one kind
  /// asked for while another of that kind runs are made together, by one query whose
  /// items they share: a storm of resuming clients costs a few queries, not one each.
  boost::asio::awaitable<Result<Items>> read_items(StreamKind kind, std::string key, std::uint64_t after,
                                                   std::uint64_t through, std::size_t limit);

  /// The book of this instance's own resume-mode streams: ids of its tag and secret, which
  /// expire with the retention, and replays read by `read_items`.
  std::string id_of(StreamKind kind, std::string_view key, std::uint64_t seq) const override;
  resume::Placed place_of(std::string_view id, StreamKind kind, std::string_view key,
                          std::uint64_t last_seq) const override;
  boost::asio::awaitable<Result<Read>> read(StreamKind kind, std::string key, std::uint64_t after,
                                            std::uint64_t through, std::size_t limit) override;
  /// Queries made by `read` so far.
  std::uint64_t reads_made() const { return reads_made_.load(std::memory_order_relaxed); }

  /// Deletes the blocks merged into others, then the items older than the retention; the
  /// number of the latter deleted. Blocks; runs by itself periodically.
  Result<std::int64_t> purge_blocking();

  /// From now on writes and reads are answered with an error instead of being made, and
  /// the purge ends. Returns at once.
  void request_stop();
  /// Waits until no write or read is under way, or until `deadline`; whether none is.
  bool wait_stopped(std::chrono::steady_clock::time_point deadline);

 private:
  struct Queued {
    ResumeEntry entry;
    std::function<void(InsertOutcome)> done;
  };
  /// A client waiting for a read, and where its answer goes.
  struct Reader {
    std::string key;
    std::uint64_t after;
    std::uint64_t through;
    std::size_t limit;
    AnswerHome<Result<Items>> home;
    /// Its items so far, by number once the read ends (a merged block and the blocks it
    /// was made of may both be read: an item may come twice until then).
    Items items;
    /// The highest number among its first `limit` items, once it has that many.
    std::uint64_t limit_seq = 0;
    bool failed = false;
  };
  /// A block written lately, with its items as packed before compression: merged with the
  /// next ones of its kind.
  struct SmallBlock {
    std::string id;
    std::uint64_t first;
    std::uint64_t last;
    std::int64_t at_ms;
    std::string packed;
  };

  ResumeLog(std::shared_ptr<MongoDbClient> store, std::chrono::seconds retention, const WallClock& clock);
  Result<void> open_collection_blocking();
  /// Writes groups until the queue is empty.
  void drain();
  void write_group(std::vector<Queued>& group);
  /// Whether an item of `kind` made from `source` is stored: a search of the blocks
  /// within the retention. Blocks.
  Result<bool> kept_before_blocking(StreamKind kind, const std::string& source);
  /// Notes a block written for `kind`; merges the small ones when there are enough.
  void note_block(StreamKind kind, SmallBlock block, std::size_t items, bool stored);
  /// Writes the small blocks of `kind` as one, then deletes them (on a read thread); the
  /// merged block waits to be merged again with the next merged ones.
  void merge_small_blocks(StreamKind kind);
  /// Writes `blocks` (of `kind`, at least two) as one block and deletes them: the block
  /// written, or nothing when it was not. Blocks.
  std::optional<SmallBlock> write_merged_blocking(StreamKind kind, std::vector<SmallBlock> blocks);
  /// Deletes the blocks of `ids` (merged into others), with one delete. Blocks.
  void delete_merged_away_blocking(std::vector<std::string> ids);
  /// Notes a merged block of `kind`; merges the merged ones when they are enough, or when
  /// `block` would take them past a block's span or bytes. Blocks.
  void note_merged_blocking(StreamKind kind, SmallBlock block);
  /// Reserves numbers in the store for `wanted` more items of each kind, when the last
  /// reservation does not cover them.
  Result<void> reserve_blocking(const std::array<std::size_t, stream_kind_count>& wanted);
  void run_purges();
  /// Runs the waiting reads of `kind` together, then those that came meanwhile.
  void run_reads(StreamKind kind);
  /// One query for all of `readers` (of one kind), each given its own items.
  Result<void> read_together(StreamKind kind, std::vector<Reader>& readers);

  std::shared_ptr<MongoDbClient> store_;
  std::string collection_;
  std::chrono::seconds retention_;
  const WallClock* clock_;
  resume::ResumeIds ids_{"", ""};
  std::array<std::uint64_t, stream_kind_count> seeded_{};
  std::function<void(StreamKind, std::uint64_t)> unknown_fate_;

  MeanwhileQueue<Queued> queue_;
  /// The writer's own: the next number of each kind, and the highest reserved.
  std::array<std::uint64_t, stream_kind_count> next_seq_{};
  std::array<std::uint64_t, stream_kind_count> reserved_{};
  /// The writer's own: each kind's small blocks written since the last merge.
  std::array<std::vector<SmallBlock>, stream_kind_count> small_blocks_;
  /// Each kind's merged blocks written since they were last merged again.
  std::mutex merged_mutex_;
  std::array<std::vector<SmallBlock>, stream_kind_count> merged_blocks_;
  /// Blocks merged into others, not deleted yet, and when such blocks were last deleted.
  std::mutex merged_away_mutex_;
  std::vector<std::string> merged_away_;
  std::chrono::steady_clock::time_point last_merged_delete_ = std::chrono::steady_clock::now();

  /// Each kind's clients waiting for a read; one read of a kind at a time.
  std::array<MeanwhileQueue<Reader>, stream_kind_count> waiting_reads_;
  std::atomic<std::uint64_t> reads_made_{0};

  std::mutex purge_mutex_;
  std::condition_variable purge_wake_;
  bool purge_stop_ = false;
  std::thread purger_;

  // Last, so that they are destroyed first: calls under way finish before the rest goes.
  BlockingExecutor reader_;
  BlockingExecutor writer_;
};

}  // namespace tidewire
