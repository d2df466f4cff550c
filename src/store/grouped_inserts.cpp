#include "store/grouped_inserts.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace tidewire {

GroupedInserts::GroupedInserts(BlockingExecutor& executor, std::size_t writers,
                               std::size_t max_group, WriteGroup write)
    : executor_(executor),
      max_group_(std::max<std::size_t>(max_group, 1)),
      write_(std::move(write)),
      queue_(writers) {}

boost::asio::awaitable<InsertOutcome> GroupedInserts::insert(BsonDocument document,
                                                             std::string message_id) {
  // Pointers into this frame, which outlives the wait.
  auto written = wait_for_answer<InsertOutcome>([this, document = &document, message_id = &message_id](
                                                    AnswerHome<InsertOutcome> home) {
    add(QueuedInsert{std::move(*document), std::move(*message_id), std::move(home)});
  });
  InsertOutcome outcome = co_await std::move(written);
  co_return outcome;
}

void GroupedInserts::add(QueuedInsert entry) {
  // Counted as it is queued, so that inserts are numbered in the order they are taken.
  const bool start_writer = queue_.add(std::move(entry), [this] {
    std::lock_guard lock(mutex_);
    ++queued_;
  });
  if (start_writer) executor_.post([this] { drain(); });
}

void GroupedInserts::drain() {
  for (;;) {
    std::uint64_t first = 0;
    std::vector<QueuedInsert> group = queue_.take(max_group_, [&](const std::vector<QueuedInsert>& taken) {
      std::lock_guard lock(mutex_);
      first = taken_;
      taken_ += taken.size();
      writing_.insert(first);
    });
    if (group.empty()) return;
    std::vector<InsertOutcome> outcomes;
    std::string failure = "the insert did not complete";
    if (executor_.stopping()) {
      // Not written: the inserters are handed back at once instead of waiting on the store.
      failure = "the service is stopping";
    } else {
      try {
        outcomes = write_(group);
      } catch (const std::exception& e) {
        outcomes.clear();
        failure = e.what();
      }
    }
    // Inserts the writer gave no outcome for count as not stored.
    outcomes.resize(group.size(), InsertOutcome{InsertStatus::transient_failure, failure});
    {
      std::lock_guard lock(mutex_);
      writing_.erase(writing_.find(first));
    }
    written_.notify_all();
    // The inserters of a group that share an event loop are resumed there together.
    std::vector<AnswerHome<InsertOutcome>> homes;
    homes.reserve(group.size());
    for (QueuedInsert& insert : group) homes.push_back(std::move(insert.home));
    post_answers_home(homes, outcomes);
  }
}

std::uint64_t GroupedInserts::queued() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

bool GroupedInserts::wait_written(std::uint64_t count, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // Inserts before the first one queued or being written have had their write.
  return written_.wait_until(lock, deadline, [&] { return (writing_.empty() ? taken_ : *writing_.begin()) >= count; });
}

}  // namespace tidewire
