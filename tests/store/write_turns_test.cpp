#include "store/write_turns.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"

namespace tidewire {
namespace {

using Turn = WriteTurns::Turn;

/// Takers that record the order in which they got their turns.
class Takers {
 public:
  explicit Takers(WriteTurns& turns) : turns_(turns) {}
  ~Takers() {
    for (std::thread& thread : threads_) thread.join();
  }

  void start(std::string name, Turn turn) {
    threads_.emplace_back([this, name = std::move(name), turn] {
      WriteTurns::Held held = turns_.take(turn);
      std::lock_guard lock(mutex_);
      order_.push_back(name);
    });
  }
  void join() {
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  WriteTurns& turns_;
  std::mutex mutex_;
  std::vector<std::string> order_;
  std::vector<std::thread> threads_;
};

/// Long enough for the threads started to be waiting for their turns.
void let_them_queue() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

TEST(WriteTurns, OneWriteAtATimeWhoeverAsks) {
  WriteTurns turns;
  std::atomic<int> holding{0};
  std::atomic<int> most{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 6; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 300; ++i) {
        WriteTurns::Held held = turns.take(w % 2 ? Turn::first : Turn::in_line);
        const int now = ++holding;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --holding;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(most.load(), 1);
}

TEST(WriteTurns, AFirstWriteGoesBeforeTheWritesWaitingInLine) {
  WriteTurns turns;
  Takers takers(turns);
  {
    WriteTurns::Held held = turns.take();
    takers.start("in line 1", Turn::in_line);
    takers.start("in line 2", Turn::in_line);
    let_them_queue();
    takers.start("first", Turn::first);
    let_them_queue();
  }
  takers.join();
  ASSERT_EQ(takers.order().size(), 3u);
  EXPECT_EQ(takers.order().front(), "first");
}

TEST(WriteTurns, AWriteInLineIsNotHeldUpByAnnouncedWritesThatNeverAsk) {
  WriteTurns turns;
  // Announced and never asking (a writer that is late, or an announcement never taken
  // back): writes in line still get their turns, one after the other.
  turns.expect_first();
  turns.expect_first();
  Takers takers(turns);
  for (int i = 0; i < 3; ++i) takers.start("in line", Turn::in_line);
  // Each waits a moment for them at most: a wait of seconds is a hang.
  const bool all_took_turns = testing::eventually([&] { return takers.order().size() == 3; }, std::chrono::seconds(5));
  EXPECT_TRUE(all_took_turns) << takers.order().size() << " of 3 writes took their turns";
  // Taken back, so that writers still waiting (on failure) end and can be joined.
  turns.expected_first_came(2);
  takers.join();
  EXPECT_EQ(takers.order().size(), 3u);
}

}  // namespace
}  // namespace tidewire
