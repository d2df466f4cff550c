#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "sse/catchup_events_stream.hpp"
#include "sse/catchup_history.hpp"
#include "sse/subscription_stream.hpp"

namespace tidewire {
namespace {

using namespace std::chrono_literals;
using sse::CatchupEventsStream;
using sse::RequestStream;
using sse::StreamPoll;

NotificationMessage notification(std::string address, std::string span) {
  NotificationMessage m;
  m.request_account_address = std::move(address);
  m.span_id = std::move(span);
  return m;
}

struct Fixture {
  boost::asio::io_context io;
  std::shared_ptr<ClientCounts> counts = std::make_shared<ClientCounts>();
  sse::Clock::time_point start = sse::Clock::now();

  void settle() {
    io.restart();
    io.poll();
  }
};

TEST(ChunkBatch, FramesEachSseChunkAsItsOwnHttpChunk) {
  sse::ChunkBatch chunked(true);
  chunked.add(sse::heartbeat_chunk);
  chunked.add_data(R"({"a":1})");
  chunked.add_end();
  EXPECT_EQ(chunked.bytes(), "d\r\n: heartbeat\n\n\r\nf\r\ndata: {\"a\":1}\n\n\r\n0\r\n\r\n");
  sse::ChunkBatch plain(false);
  plain.add(sse::lag_notice_chunk);
  plain.add_end();
  EXPECT_EQ(plain.bytes(), "data: Connection lagged, please reconnect\n\n");
  // Sizes of more than one hex digit: 6 + 300 + 2 bytes = 0x134.
  sse::ChunkBatch large(true);
  const std::string json(300, 'x');
  large.add_data(json);
  EXPECT_EQ(large.bytes(), "134\r\ndata: " + json + "\n\n\r\n");
}

TEST(HeartbeatSchedule, IsDueAtOnceThenEveryPeriodAndPaysOverdueTicks) {
  const auto t0 = sse::Clock::now();
  sse::HeartbeatSchedule schedule(t0);
  EXPECT_TRUE(schedule.take_due(t0));
  EXPECT_FALSE(schedule.take_due(t0 + 29s));
  EXPECT_TRUE(schedule.take_due(t0 + 30s));
  int overdue = 0;
  while (schedule.take_due(t0 + 125s)) ++overdue;
  EXPECT_EQ(overdue, 3);  // the ticks at 60, 90 and 120 s
  EXPECT_EQ(schedule.next_due(), t0 + 150s);
}

TEST(RequestStream, HeartbeatFirstThenOnlyItsOwnKeyByteForByte) {
  Fixture f;
  Sender<NotificationItem> tx(16);
  f.counts->stream_opened(StreamKind::request, "Key1");
  {
    RequestStream stream(tx, f.io.get_executor(), "Key1", f.counts, f.start);
    for (auto address : {"Key1", "key1", "Key2", "Key1 ", "Key1"}) {
      tx.send(NotificationItem::make(notification(address, std::string("span-") + address)));
    }
    f.settle();
    sse::ChunkBatch out(false);
    EXPECT_EQ(stream.poll(out, f.start, 64), StreamPoll::wait);
    const std::string expected_item = "data: " + notification("Key1", "span-Key1").to_json_text() + "\n\n";
    EXPECT_EQ(out.bytes(), std::string(sse::heartbeat_chunk) + expected_item + expected_item);
    EXPECT_EQ(stream.next_wake(), f.start + 30s);
  }
  EXPECT_EQ(f.counts->count_of(StreamKind::request, "Key1"), 0u);
}

TEST(RequestStream, AsksToYieldAfterItsBudgetAndReportsLagAndClose) {
  Fixture f;
  auto tx = std::make_unique<Sender<NotificationItem>>(4);
  RequestStream stream(*tx, f.io.get_executor(), "K", f.counts, f.start);
  auto data = [](int i) { return "data: " + notification("K", std::to_string(i)).to_json_text() + "\n\n"; };
  for (int i = 0; i < 10; ++i) tx->send(NotificationItem::make(notification("K", std::to_string(i))));
  f.settle();
  sse::ChunkBatch out(false);
  // Lagged by 6, then the four items still held: two looks per poll.
  EXPECT_EQ(stream.poll(out, f.start, 2), StreamPoll::more);
  EXPECT_EQ(out.bytes(), std::string(sse::heartbeat_chunk) + std::string(sse::lag_notice_chunk) + data(6));
  out.clear();
  EXPECT_EQ(stream.poll(out, f.start, 2), StreamPoll::more);
  EXPECT_EQ(stream.poll(out, f.start, 2), StreamPoll::wait);
  EXPECT_EQ(out.bytes(), data(7) + data(8) + data(9));
  out.clear();
  tx->send(NotificationItem::make(notification("K", "last")));
  tx.reset();
  f.settle();
  EXPECT_EQ(stream.poll(out, f.start, 64), StreamPoll::finished);
  EXPECT_NE(out.bytes().find("\"span_id\":\"last\""), std::string::npos);
}

TEST(CatchupEventsStream, ReplaysHistoryWithCamelCaseKeysThenHeartbeatThenLive) {
  Fixture f;
  Sender<OsEventItem> tx(16);
  std::vector<MongodbOsEventPayload> documents;
  auto budget = std::make_shared<HistoryBudget>(1 << 20);
  CatchupHistoryBuilder builder(budget);
  for (int i = 0; i < 3; ++i) {
    documents.push_back(MongodbOsEventPayload{"id" + std::to_string(i), 1000 + i,
                                              boost::json::parse(R"({"span_id":"s","inner_list":[{"a_b":1}]})")});
    ASSERT_TRUE(builder.add(documents.back()));
  }
  std::shared_ptr<const CatchupHistory> history = builder.finish();
  std::weak_ptr<const CatchupHistory> held = history;
  f.counts->all_events_opened();
  {
    CatchupEventsStream stream(std::move(history), tx.subscribe(f.io.get_executor()), f.counts, f.start);
    tx.send(OsEventItem::make(OsEventPayload{"live", 5, boost::json::value("x")}));
    f.settle();
    sse::ChunkBatch out(false);
    EXPECT_EQ(stream.poll(out, f.start + 90s, 2), StreamPoll::more);
    EXPECT_FALSE(held.expired());
    EXPECT_EQ(stream.poll(out, f.start + 90s, 2), StreamPoll::more);
    // Replayed: the stream no longer holds the history, and its bytes are back in the budget.
    EXPECT_TRUE(held.expired());
    EXPECT_EQ(budget->held(), 0u);
    EXPECT_EQ(stream.poll(out, f.start + 90s, 64), StreamPoll::wait);
    std::string expected;
    for (int i = 0; i < 3; ++i) {
      expected += "data: {\"eventMessageId\":\"id" + std::to_string(i) + "\",\"eventCreatedAtMs\":" +
                  std::to_string(1000 + i) + ",\"payload\":{\"spanId\":\"s\",\"innerList\":[{\"aB\":1}]}}\n\n";
    }
    // The replay took long: every overdue heartbeat follows it, then the live item.
    for (int i = 0; i < 4; ++i) expected += sse::heartbeat_chunk;
    expected += "data: {\"eventMessageId\":\"live\",\"eventCreatedAtMs\":5,\"payload\":\"x\"}\n\n";
    EXPECT_EQ(out.bytes(), expected);
    EXPECT_EQ(documents[0].payload.as_object().begin()->key(), "span_id");
  }
  EXPECT_EQ(f.counts->health().all_events, 0u);
}

TEST(CatchupHistory, HistoriesTogetherStayWithinTheirBudgetCountingWhatTheyAllocate) {
  const MongodbOsEventPayload document{"id", 1, boost::json::value(std::string(1000, 'x'))};
  const std::string item = R"({"eventMessageId":"id","eventCreatedAtMs":1,"payload":")" + std::string(1000, 'x') + R"("})";
  auto budget = std::make_shared<HistoryBudget>(100'000);
  CatchupHistoryBuilder first(budget);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(first.add(document));
  std::shared_ptr<const CatchupHistory> kept = first.finish();
  ASSERT_EQ(kept->size(), 5u);
  EXPECT_EQ(kept->item(4), item);
  // What is allocated counts, room to grow included, not only the texts.
  EXPECT_EQ(budget->held(), kept->bytes());
  EXPECT_GE(kept->bytes(), 5 * item.size() + 5 * sizeof(std::int64_t));
  {
    // A second history fails once both would pass the budget; what it took goes back.
    CatchupHistoryBuilder second(budget);
    Result<void> added;
    for (int i = 0; i < 100 && added; ++i) added = second.add(document);
    ASSERT_FALSE(added);
    EXPECT_NE(added.error().message.find("100000 bytes"), std::string::npos);
  }
  EXPECT_EQ(budget->held(), kept->bytes());
  kept.reset();
  EXPECT_EQ(budget->held(), 0u);
}

TEST(CatchupHistory, LargeItemsAreKeptWithoutSlack) {
  // Items larger than a block get a block of their own, of their size.
  const MongodbOsEventPayload document{"id", 1, boost::json::value(std::string(100'000, 'x'))};
  auto budget = std::make_shared<HistoryBudget>(std::size_t{64} << 20);
  CatchupHistoryBuilder builder(budget);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(builder.add(document));
  std::shared_ptr<const CatchupHistory> history = builder.finish();
  const std::size_t texts = 200 * history->item(0).size();
  EXPECT_LE(history->bytes(), texts + texts / 50) << "more than 2% over the texts";
}

TEST(CatchupHistory, EachClientReplaysFromItsOwnWindowStart) {
  auto budget = std::make_shared<HistoryBudget>(1 << 20);
  CatchupHistoryBuilder builder(budget);
  for (std::int64_t created : {1000, 2000, 2000, 3000}) {
    ASSERT_TRUE(builder.add(MongodbOsEventPayload{"id" + std::to_string(created), created, boost::json::value(1)}));
  }
  std::shared_ptr<const CatchupHistory> history = builder.finish();
  struct Case {
    std::int64_t since_ms;
    std::size_t first;
  };
  for (const Case c : {Case{0, 0}, Case{1000, 0}, Case{1001, 1}, Case{2000, 1}, Case{2500, 3}, Case{3001, 4}}) {
    EXPECT_EQ(history->first_since(c.since_ms), c.first) << c.since_ms;
  }
  // A stream that starts at item 3 replays that one only.
  boost::asio::io_context io;
  Sender<OsEventItem> tx(16);
  auto counts = std::make_shared<ClientCounts>();
  counts->all_events_opened();
  CatchupEventsStream stream(history, tx.subscribe(io.get_executor()), counts, sse::Clock::now(), 3);
  sse::ChunkBatch out(false);
  stream.poll(out, sse::Clock::now(), 64);
  EXPECT_EQ(out.bytes(), "data: {\"eventMessageId\":\"id3000\",\"eventCreatedAtMs\":3000,\"payload\":1}\n\n");
}

}  // namespace
}  // namespace tidewire
