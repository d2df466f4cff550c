#include "store/grouped_inserts.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tidewire {
namespace {

/// A writer that records its groups and can be held, so that inserts gather behind it.
class RecordingWriter {
 public:
  std::vector<InsertOutcome> write(std::span<const QueuedInsert> group) {
    std::unique_lock lock(mutex_);
    std::vector<std::string> ids;
    for (const QueuedInsert& entry : group) ids.push_back(entry.message_id);
    groups_.push_back(ids);
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    if (std::find(ids.begin(), ids.end(), "throw") != ids.end()) throw std::runtime_error("writer broke");
    std::vector<InsertOutcome> outcomes;
    for (const std::string& id : ids) {
      if (id.starts_with("dup")) {
        outcomes.push_back({InsertStatus::duplicate, id + " already exists"});
      } else {
        outcomes.push_back({});
      }
    }
    return outcomes;
  }

  void hold() { std::lock_guard lock(mutex_); held_ = true; }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  void wait_for_groups(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return groups_.size() >= count; });
  }
  std::vector<std::vector<std::string>> groups() {
    std::lock_guard lock(mutex_);
    return groups_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::vector<std::vector<std::string>> groups_;
};

struct Inserted {
  std::string id;
  InsertOutcome outcome;
  std::thread::id resumed_on;
};

TEST(GroupedInserts, InsertsArrivingDuringAWriteGoTogetherAndResumeTogetherEachWithItsOwnOutcome) {
  RecordingWriter writer;
  std::vector<Inserted> results;
  boost::asio::io_context io;
  {
    BlockingExecutor executor(2);
    GroupedInserts inserts(executor, 1, 3,
                           [&](std::span<const QueuedInsert> group) { return writer.write(group); });
    auto spawn = [&](std::string id) {
      boost::asio::co_spawn(io, [&, id]() -> boost::asio::awaitable<void> {
        auto queued = inserts.insert(BsonDocument(), id);
        InsertOutcome outcome = co_await std::move(queued);
        results.push_back({id, std::move(outcome), std::this_thread::get_id()});
        // Work that an inserter starts runs after its whole group has resumed.
        boost::asio::post(io, [&] { results.push_back({"later", {}, std::this_thread::get_id()}); });
      }, boost::asio::detached);
    };
    writer.hold();
    spawn("a");
    io.poll();
    writer.wait_for_groups(1);  // "a" is being written alone
    for (std::string id : {"b", "dup-c", "d", "e", "throw", "f"}) spawn(id);
    io.poll();
    writer.release();
    io.run();
  }
  // One writer at a time, groups of at most three, in arrival order.
  EXPECT_EQ(writer.groups(), (std::vector<std::vector<std::string>>{
                                 {"a"}, {"b", "dup-c", "d"}, {"e", "throw", "f"}}));
  std::vector<std::string> order;
  for (const Inserted& inserted : results) order.push_back(inserted.id);
  auto together = [&](std::vector<std::string> group) {
    auto first = std::find(order.begin(), order.end(), group.front());
    return order.end() - first >= static_cast<std::ptrdiff_t>(group.size()) &&
           std::equal(group.begin(), group.end(), first);
  };
  EXPECT_TRUE(together({"b", "dup-c", "d"}) && together({"e", "throw", "f"})) << ::testing::PrintToString(order);
  std::erase_if(results, [](const Inserted& inserted) { return inserted.id == "later"; });
  ASSERT_EQ(results.size(), 7u);
  for (const Inserted& inserted : results) {
    EXPECT_EQ(inserted.resumed_on, std::this_thread::get_id()) << inserted.id;
    if (inserted.id == "dup-c") {
      EXPECT_EQ(inserted.outcome.status, InsertStatus::duplicate);
      EXPECT_EQ(inserted.outcome.message, "dup-c already exists");
    } else if (inserted.id == "a" || inserted.id == "b" || inserted.id == "d") {
      EXPECT_EQ(inserted.outcome.status, InsertStatus::stored) << inserted.id;
    } else {
      // A writer that fails leaves every insert of its group not stored, with its reason.
      EXPECT_EQ(inserted.outcome.status, InsertStatus::transient_failure) << inserted.id;
      EXPECT_EQ(inserted.outcome.message, "writer broke") << inserted.id;
    }
  }
}

}  // namespace
}  // namespace tidewire
