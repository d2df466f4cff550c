#pragma once
/// Inserts from many coroutines, written to the store in groups: while a group is being
/// written, the inserts that arrive gather, and the next write takes them all in one round
/// trip. An insert on a quiet store is written at once, alone. Each insert still learns
/// its own outcome; the inserters of a group that share an event loop are resumed there
/// one after the other, so that what they do next (such as sending to a channel) happens
/// in one go. Thread-safe.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "store/blocking_executor.hpp"
#include "store/bson_conversion.hpp"
#include "store/insert_outcome.hpp"
#include "store/queued_requests.hpp"

namespace tidewire {

struct QueuedInsert {
  BsonDocument document;
  std::string message_id;
  /// Where the inserting coroutine waits for the outcome (empty for an insert written
  /// directly, without the queue).
  AnswerHome<InsertOutcome> home;
};

class GroupedInserts {
 public:
  /// Writes a group; one outcome per document, in order. Runs on a store thread.
  using WriteGroup = std::function<std::vector<InsertOutcome>(std::span<const QueuedInsert>)>;

  /// At most `writers` groups are written at a time, each of at most `max_group` documents.
  GroupedInserts(BlockingExecutor& executor, std::size_t writers, std::size_t max_group,
                 WriteGroup write);

  GroupedInserts(const GroupedInserts&) = delete;
  GroupedInserts& operator=(const GroupedInserts&) = delete;

  /// Queues the document; the awaiting coroutine resumes on its own executor.
  boost::asio::awaitable<InsertOutcome> insert(BsonDocument document, std::string message_id);

 private:
  void add(QueuedInsert entry);
  /// Writes groups until the queue is empty.
  void drain();

  BlockingExecutor& executor_;
  const std::size_t max_group_;
  WriteGroup write_;
  MeanwhileQueue<QueuedInsert> queue_;
};

}  // namespace tidewire
