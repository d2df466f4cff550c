#include "store/grouped_inserts.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tidewire {

GroupedInserts::GroupedInserts(BlockingExecutor& executor, std::size_t writers,
                               std::size_t max_group, WriteGroup write)
    : executor_(executor),
      max_writers_(std::max<std::size_t>(writers, 1)),
      max_group_(std::max<std::size_t>(max_group, 1)),
      write_(std::move(write)) {}

boost::asio::awaitable<InsertOutcome> GroupedInserts::insert(BsonDocument document,
                                                             std::string message_id) {
  // Raw pointers into this frame, which outlives the wait.
  auto initiate = [this, document = &document, message_id = &message_id](auto handler) {
    auto home = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
    auto resume = [waiting](InsertOutcome outcome) { std::move(*waiting)(std::move(outcome)); };
    add(QueuedInsert{std::move(*document), std::move(*message_id), std::move(home), std::move(resume)});
  };
  auto written = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(InsertOutcome)>(
      std::move(initiate), boost::asio::use_awaitable);
  InsertOutcome outcome = co_await std::move(written);
  co_return outcome;
}

void GroupedInserts::add(QueuedInsert entry) {
  bool start_writer = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(entry));
    ++queued_;
    if (writers_ < max_writers_) {
      ++writers_;
      start_writer = true;
    }
  }
  if (start_writer) executor_.post([this] { drain(); });
}

void GroupedInserts::drain() {
  std::vector<QueuedInsert> group;
  for (;;) {
    std::uint64_t first = 0;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        --writers_;
        return;
      }
      const auto end = queue_.begin() + static_cast<std::ptrdiff_t>(std::min(queue_.size(), max_group_));
      group.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(end));
      queue_.erase(queue_.begin(), end);
      first = taken_;
      taken_ += group.size();
      writing_.insert(first);
    }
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
    resume(group, outcomes);
    group.clear();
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

void GroupedInserts::resume(std::vector<QueuedInsert>& group, std::vector<InsertOutcome>& outcomes) {
  struct Resumption {
    std::function<void(InsertOutcome)> resume;
    InsertOutcome outcome;
  };
  std::vector<std::pair<boost::asio::any_io_executor, std::vector<Resumption>>> by_loop;
  for (std::size_t i = 0; i < group.size(); ++i) {
    auto loop = std::find_if(by_loop.begin(), by_loop.end(),
                             [&](const auto& entry) { return entry.first == group[i].home; });
    if (loop == by_loop.end()) loop = by_loop.insert(by_loop.end(), {std::move(group[i].home), {}});
    loop->second.push_back({std::move(group[i].resume), std::move(outcomes[i])});
  }
  for (auto& [home, resumptions] : by_loop) {
    boost::asio::post(home, [resumptions = std::move(resumptions)]() mutable {
      for (Resumption& resumption : resumptions) resumption.resume(std::move(resumption.outcome));
    });
  }
}

}  // namespace tidewire
