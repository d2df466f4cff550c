#include "channels/sender.hpp"

#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tidewire {
namespace {

using Status = Receiver<int>::Status;

std::shared_ptr<const int> item(int v) { return std::make_shared<const int>(v); }

/// Runs the loop until nothing is left to do, so posted wake-ups are handled.
void settle(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

struct Drained {
  std::vector<int> values;
  std::vector<std::uint64_t> lags;
  Status last = Status::empty;
};

Drained drain(Receiver<int>& receiver) {
  Drained out;
  std::shared_ptr<const int> value;
  std::uint64_t missed = 0;
  while (true) {
    out.last = receiver.try_receive(value, missed);
    if (out.last == Status::item) {
      out.values.push_back(*value);
    } else if (out.last == Status::lagged) {
      out.lags.push_back(missed);
    } else {
      return out;
    }
  }
}

TEST(BroadcastChannel, SendWithoutSubscribersDropsTheValue) {
  boost::asio::io_context io;
  Sender<int> tx(4);
  EXPECT_FALSE(tx.send(item(1)));
  auto rx = tx.subscribe(io.get_executor());
  EXPECT_EQ(tx.send(item(2)), 1u);
  settle(io);
  EXPECT_EQ(drain(*rx).values, std::vector<int>{2});
}

TEST(BroadcastChannel, EverySubscriberSeesEveryLaterItemInOrder) {
  boost::asio::io_context io;
  Sender<int> tx(8);
  auto first = tx.subscribe(io.get_executor());
  tx.send(item(1));
  auto second = tx.subscribe(io.get_executor());
  EXPECT_EQ(tx.send(item(2)), 2u);
  tx.send(item(3));
  settle(io);
  EXPECT_EQ(drain(*first).values, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(drain(*second).values, (std::vector<int>{2, 3}));
}

TEST(BroadcastChannel, ASlowSubscriberIsToldHowManyItemsItMissed) {
  boost::asio::io_context io;
  Sender<int> tx(3);
  auto rx = tx.subscribe(io.get_executor());
  for (int i = 0; i < 10; ++i) tx.send(item(i));
  settle(io);
  auto got = drain(*rx);
  EXPECT_EQ(got.lags, std::vector<std::uint64_t>{7});
  EXPECT_EQ(got.values, (std::vector<int>{7, 8, 9}));
  tx.send(item(10));
  settle(io);
  EXPECT_EQ(drain(*rx).values, std::vector<int>{10});
}

TEST(BroadcastChannel, ClosesAfterTheLastSenderWithQueuedItemsFirst) {
  boost::asio::io_context io;
  auto tx = std::make_unique<Sender<int>>(8);
  auto copy = std::make_unique<Sender<int>>(*tx);
  auto rx = tx->subscribe(io.get_executor());
  tx->send(item(1));
  tx.reset();
  settle(io);
  auto before = drain(*rx);
  EXPECT_EQ(before.values, std::vector<int>{1});
  EXPECT_EQ(before.last, Status::empty);  // one sender is left
  copy->send(item(2));
  copy->send(item(3));
  copy.reset();
  settle(io);
  auto got = drain(*rx);
  EXPECT_EQ(got.values, (std::vector<int>{2, 3}));
  EXPECT_EQ(got.last, Status::closed);
}

TEST(BroadcastChannel, WakesWaitersAcrossThreadsUntilItCloses) {
  boost::asio::io_context io;
  auto tx = std::make_unique<Sender<int>>(1024);
  std::vector<int> received;
  Status end = Status::empty;
  auto rx = tx->subscribe(io.get_executor());
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    std::shared_ptr<const int> value;
    std::uint64_t missed = 0;
    while ((end = co_await receive_next(*rx, value, missed)) == Status::item) received.push_back(*value);
  }, boost::asio::detached);
  std::thread loop([&] { io.run(); });
  std::thread producer([sender = *tx] {
    for (int i = 0; i < 500; ++i) sender.send(std::make_shared<const int>(i));
  });
  producer.join();
  tx.reset();  // the last sender: the receiver ends after the queued items
  loop.join();
  EXPECT_EQ(end, Status::closed);
  ASSERT_EQ(received.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(received[i], i);
}

std::string_view parity_key(const int& value) { return value % 2 == 0 ? "even" : "odd"; }

TEST(BroadcastChannel, KeyedSubscribersSeeOnlyTheirKeyAndAreWokenOnlyForIt) {
  boost::asio::io_context io;
  Sender<int> tx(6);
  auto evens = tx.subscribe(io.get_executor(), "even", &parity_key);
  auto evens_too = tx.subscribe(io.get_executor(), "even", &parity_key);
  auto odds = tx.subscribe(io.get_executor(), "odd", &parity_key);
  struct Woken : NewsListener {
    bool woken = false;
    void on_news() override { woken = true; }
  } odd_wake;
  odds->wake_on_news(odd_wake);
  for (int v : {0, 2, 4}) tx.send(item(v));
  settle(io);
  EXPECT_FALSE(odd_wake.woken);  // nothing of its key came
  EXPECT_EQ(drain(*evens).values, (std::vector<int>{0, 2, 4}));
  tx.send(item(5));
  settle(io);
  EXPECT_TRUE(odd_wake.woken);
  EXPECT_EQ(drain(*odds).values, std::vector<int>{5});
  EXPECT_EQ(drain(*evens_too).values, (std::vector<int>{0, 2, 4}));
  // Falling more than the capacity behind is a lag for keyed subscribers too.
  for (int v = 6; v < 20; ++v) tx.send(item(v));
  settle(io);
  auto got = drain(*odds);
  EXPECT_EQ(got.lags.size(), 1u);
  EXPECT_EQ(got.values, (std::vector<int>{15, 17, 19}));
  evens.reset();  // one of two leaving keeps the key for the other
  tx.send(item(20));
  settle(io);
  EXPECT_EQ(drain(*evens_too).lags.size(), 1u);
}

TEST(BroadcastChannel, AKeyedSubscriberLagsOnlyWhenItemsOfItsOwnKeyAreLost) {
  boost::asio::io_context io;
  Sender<int> tx(10);
  auto quiet = tx.subscribe(io.get_executor(), "odd", &parity_key);
  auto busy = tx.subscribe(io.get_executor(), "even", &parity_key);
  auto everything = tx.subscribe(io.get_executor());
  // 120 items of the other key, far more than the channel holds, read as they come by
  // their own subscriber: the quiet one lost nothing of its key.
  for (int v = 0; v < 240; v += 2) {
    tx.send(item(v));
    if (v % 8 == 0) {
      settle(io);
      drain(*busy);
    }
  }
  settle(io);
  EXPECT_TRUE(drain(*busy).lags.empty());
  auto quiet_got = drain(*quiet);
  EXPECT_TRUE(quiet_got.lags.empty());
  EXPECT_TRUE(quiet_got.values.empty());
  // The all-events subscriber read nothing meanwhile: it lagged, as every slow one does.
  EXPECT_EQ(drain(*everything).lags.size(), 1u);
  // A slow keyed subscriber that does lose items of its key hears it once, then goes on
  // with the later ones.
  for (int v = 241; v < 300; v += 2) tx.send(item(v));
  settle(io);
  quiet_got = drain(*quiet);
  EXPECT_EQ(quiet_got.lags.size(), 1u);
  EXPECT_EQ(quiet_got.values, (std::vector<int>{281, 283, 285, 287, 289, 291, 293, 295, 297, 299}));
  tx.send(item(301));
  settle(io);
  quiet_got = drain(*quiet);
  EXPECT_TRUE(quiet_got.lags.empty());
  EXPECT_EQ(quiet_got.values, std::vector<int>{301});
}

/// Test items weigh what their value says.
std::size_t weight(const int& value) { return static_cast<std::size_t>(value); }

TEST(BroadcastChannel, ItemsPastTheByteBudgetGoFirstAndTheirReadersAreToldTheyLagged) {
  boost::asio::io_context io;
  Sender<int> tx(100, 1000, &weight);  // room for 100 items, but for 1,000 bytes only
  auto slow = tx.subscribe(io.get_executor());
  auto keeping_up = tx.subscribe(io.get_executor());
  for (int i = 0; i < 10; ++i) {
    tx.send(item(300));  // three of them fit
    settle(io);
    auto got = drain(*keeping_up);
    EXPECT_TRUE(got.lags.empty());
    EXPECT_EQ(got.values, std::vector<int>{300});
  }
  auto got = drain(*slow);
  EXPECT_EQ(got.lags, std::vector<std::uint64_t>{7});
  EXPECT_EQ(got.values, (std::vector<int>{300, 300, 300}));
  // An item larger than the whole budget is still held, alone.
  tx.send(item(5000));
  settle(io);
  got = drain(*slow);
  EXPECT_TRUE(got.lags.empty());
  EXPECT_EQ(got.values, std::vector<int>{5000});
  EXPECT_EQ(drain(*keeping_up).values, std::vector<int>{5000});
}

/// A subscriber that reads everything each time it is told, then waits again; `on_told`
/// runs after each look (news that comes while the feed tells its waiters).
struct Reader final : NewsListener {
  explicit Reader(Receiver<int>& receiver) : rx(receiver) { rx.wake_on_news(*this); }
  void on_news() override {
    looks.push_back(drain(rx).values);
    if (on_told) on_told();
    rx.wake_on_news(*this);
  }
  Receiver<int>& rx;
  std::vector<std::vector<int>> looks;
  std::function<void()> on_told;
};

TEST(BroadcastChannel, NewsWhileWaitersAreToldReachesTheLaterOnesInTheSameLook) {
  boost::asio::io_context io;
  Sender<int> tx(8);
  auto first_rx = tx.subscribe(io.get_executor());
  auto second_rx = tx.subscribe(io.get_executor());
  Reader first(*first_rx), second(*second_rx);
  first.on_told = [&] {
    first.on_told = nullptr;
    tx.send(item(2));
  };
  tx.send(item(1));
  settle(io);
  // The one told before the news hears of it in the next refresh; the one told after read
  // both items in one look and is not told again for nothing.
  EXPECT_EQ(first.looks, (std::vector<std::vector<int>>{{1}, {2}}));
  EXPECT_EQ(second.looks, (std::vector<std::vector<int>>{{1, 2}}));
}

TEST(BroadcastChannel, ARoundOfTellingEndsWhileNewsKeepsComing) {
  boost::asio::io_context io;
  Sender<int> tx(8);
  auto keyed_rx = tx.subscribe(io.get_executor(), "even", &parity_key);
  auto all_rx = tx.subscribe(io.get_executor());
  Reader keyed(*keyed_rx), all(*all_rx);
  // Each look brings another item of the subscriber's key, as a busy sender would (up to a
  // point, so that a round that never ended would fail here instead of hanging).
  int next = 0;
  keyed.on_told = [&] {
    if (next < 1000) tx.send(item(next += 2));
  };
  tx.send(item(0));
  io.restart();
  ASSERT_EQ(io.run_one(), 1u);  // one refresh, and it returned
  // The keyed one was told again for the item that came while the others were told (the
  // all-events one, told after it came, read both at once); the item its second look
  // brought waits for the next refresh.
  EXPECT_EQ(keyed.looks, (std::vector<std::vector<int>>{{0}, {2}}));
  EXPECT_EQ(all.looks, (std::vector<std::vector<int>>{{0, 2}}));
  keyed.on_told = nullptr;
  settle(io);
  std::vector<int> seen;
  for (const auto& look : all.looks) seen.insert(seen.end(), look.begin(), look.end());
  EXPECT_EQ(seen, (std::vector<int>{0, 2, 4}));
}

TEST(BroadcastChannel, LetsHeldItemsGoWhenTheLastSubscriberLeaves) {
  boost::asio::io_context io;
  Sender<int> tx(4);
  auto held = item(7);
  std::weak_ptr<const int> watch = held;
  auto rx = tx.subscribe(io.get_executor());
  tx.send(std::move(held));
  settle(io);
  rx.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tidewire
