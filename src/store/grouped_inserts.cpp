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
  if (queue_.add(std::move(entry))) executor_.post([this] { drain(); });
}

void GroupedInserts::drain() {
  for (;;) {
    std::vector<QueuedInsert> group = queue_.take(max_group_);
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
    // The inserters of a group that share an event loop are resumed there together.
    std::vector<AnswerHome<InsertOutcome>> homes;
    homes.reserve(group.size());
    for (QueuedInsert& insert : group) homes.push_back(std::move(insert.home));
    post_answers_home(homes, outcomes);
  }
}

}  // namespace tidewire
