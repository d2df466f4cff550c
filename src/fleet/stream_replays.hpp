#pragma once
/// Replays from a fleet's stream: the items a resuming client missed that its instance's
/// channels no longer hold are made again from the stream's messages. The clients that
/// ask while a read runs are served together by the next one: one consumer attached at the
/// lowest offset asked for reads on to the highest, page by page, and each page's items
/// are made once and shared by every client they belong to. A client's id names the
/// message of its last item: that message must be read, or what followed it may be gone
/// (`expired`). The items all replays hold at once are bounded: past the budget a read ends
/// early, and its clients get what was read and ask for the rest once they have sent it.
/// Reads run on threads of their own, two at most at once; every broker call has a
/// deadline. Thread-safe.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/amqp/amqp_connection.hpp"
#include "common/result.hpp"
#include "models/stream_kind.hpp"
#include "resume/resume_book.hpp"
#include "store/blocking_executor.hpp"
#include "store/queued_requests.hpp"

namespace tidewire::fleet {

/// One item made again from a message: its stream, key ("" for all events) and JSON.
struct MadeItem {
  StreamKind kind = StreamKind::all_events;
  std::string key;
  std::string json;
};

class StreamReplays {
 public:
  /// Bytes of items all replays may hold at once.
  static constexpr std::size_t default_budget_bytes = std::size_t{64} << 20;
  /// Messages read for one page at most, and their bytes.
  static constexpr std::size_t page_messages = 512;
  static constexpr std::size_t page_bytes = std::size_t{8} << 20;

  /// The items of each message of a page of `epoch`, in order, of the kinds `wanted`
  /// (indexed by stream kind); blocks (store reads).
  using WantedKinds = std::array<bool, stream_kind_count>;
  using MakeItems = std::function<Result<std::vector<std::vector<MadeItem>>>(
      const std::string& epoch, const std::vector<amqp::Delivery>& page, const WantedKinds& wanted)>;
  /// The number and id an item of `kind` and `key` made from the message at `offset` of
  /// `epoch` has.
  using Label = std::function<std::pair<std::uint64_t, std::string>(StreamKind kind, const std::string& key,
                                                                     const std::string& epoch, std::int64_t offset)>;

  StreamReplays(std::string amqp_url, std::string stream, MakeItems make_items, Label label,
                std::size_t budget_bytes = default_budget_bytes);
  ~StreamReplays();
  StreamReplays(const StreamReplays&) = delete;
  StreamReplays& operator=(const StreamReplays&) = delete;

  /// The items of `kind` and `key` of the messages of `epoch` after `after` (-1: from the
  /// epoch's first) through `through`, at most `limit`.
  boost::asio::awaitable<Result<resume::ResumeBook::Read>> read(StreamKind kind, std::string key, std::string epoch,
                                                                std::int64_t after, std::int64_t through,
                                                                std::size_t limit);

  /// Bytes the replayed items hold now.
  std::size_t held_bytes() const { return held_->load(); }
  /// The count of those bytes, and their budget, for replays given otherwise to share.
  std::shared_ptr<std::atomic<std::size_t>> held_counter() const { return held_; }
  std::size_t budget_bytes() const { return budget_bytes_; }

  void request_stop();
  bool wait_stopped(std::chrono::steady_clock::time_point deadline);

 private:
  struct Ask {
    StreamKind kind;
    std::string key;
    std::string epoch;
    std::int64_t after;
    std::int64_t through;
    std::size_t limit;
    AnswerHome<Result<resume::ResumeBook::Read>> home;
    resume::ResumeBook::Read read{};
    /// More than `limit` items found: nothing more is read for it.
    bool done = false;
  };

  void run_reads();
  /// One consumer for `asks` (of one epoch), each given its items.
  Result<void> read_together(std::vector<Ask>& asks);

  std::string amqp_url_;
  std::string stream_;
  MakeItems make_items_;
  Label label_;
  std::size_t budget_bytes_;
  std::shared_ptr<std::atomic<std::size_t>> held_ = std::make_shared<std::atomic<std::size_t>>(0);
  // Two reads at most at once, each on a thread and a connection of its own: the clients
  // that come while one reads are read for beside it rather than after it (the broker
  // sends each consumer its own stretch at its own pace).
  static constexpr std::size_t reads_at_once = 2;
  MeanwhileQueue<Ask> waiting_{reads_at_once};
  BlockingExecutor reader_{reads_at_once};
};

}  // namespace tidewire::fleet
