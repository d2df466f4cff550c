// Catch-up queries shared between clients, against the test store.

#include "sse/catchup_queries.hpp"

#include <atomic>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <prometheus/metric_family.h>

#include "common/helpers/sha256_hex.hpp"
#include "common/helpers/wall_clock.hpp"
#include "metrics/service_metrics.hpp"
#include "store/mongodb_client.hpp"
#include "support/eventually.hpp"
#include "support/test_services.hpp"

namespace tidewire {
namespace {

using namespace std::chrono_literals;
using History = CatchupQueries::History;

/// The clients counted as refused their history for `reason`, so far in this process.
double refused_histories(const std::string& reason) {
  for (const prometheus::MetricFamily& family : metrics::ServiceMetrics::instance().registry().Collect()) {
    if (family.name != "tidewire_catchup_histories_refused_total") continue;
    for (const prometheus::ClientMetric& metric : family.metric) {
      if (metric.label.size() == 1 && metric.label[0].value == reason) return metric.counter.value;
    }
  }
  ADD_FAILURE() << "no count of histories refused for " << reason;
  return -1;
}

class CatchupQueriesTest : public ::testing::Test {
 protected:
  CatchupQueriesTest() : scratch_(testing::unique_name("catchup")) {
    auto created = testing::run_awaitable(MongoDbClient::create(testing::test_mongodb_url(), scratch_.name(), "events"));
    if (!created) ADD_FAILURE() << created.error().message;
    if (created) store_ = *created;
  }

  /// Stores an event made now whose id is the SHA-256 of `source`.
  void store(const std::string& source) {
    auto document = MongodbOsEventPayload::create(boost::json::parse(R"({"step":"x"})"), source);
    ASSERT_TRUE(store_->insert_event_blocking(document));
  }

  /// Asks for the last minute without waiting for the answer, which lands in `into`.
  void ask(boost::asio::io_context& io, CatchupQueries& queries, std::optional<Result<History>>& into) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> { into = co_await queries.fetch(60s, current_time_ms() - 60'000); },
        boost::asio::detached);
    // Up to its wait: the request is registered. A poll that found no work left stopped
    // the loop (the answers so far all came): it is made runnable again first.
    io.restart();
    io.poll();
  }

  testing::ScratchDatabase scratch_;
  std::shared_ptr<MongoDbClient> store_;
};

TEST_F(CatchupQueriesTest, AClientsHistoryHoldsEverythingStoredBeforeItAsked) {
  ASSERT_TRUE(store_);
  CatchupQueries queries(store_);
  boost::asio::io_context io;
  constexpr int clients = 40;
  std::vector<std::optional<Result<History>>> answers(clients);
  for (int i = 0; i < clients; ++i) {
    store("event-" + std::to_string(i));
    ask(io, queries, answers[i]);
  }
  io.restart();
  io.run();
  for (int i = 0; i < clients; ++i) {
    ASSERT_TRUE(answers[i] && *answers[i]) << i << ": " << (answers[i] ? answers[i]->error().message : "no answer");
    const History& history = **answers[i];
    ASSERT_GE(history->size(), static_cast<std::size_t>(i + 1)) << i;
    // Oldest first, with nothing left out: the client's own event and all before it.
    for (int j = 0; j <= i; ++j) {
      EXPECT_NE(history->item(j).find(sha256_hex("event-" + std::to_string(j))), std::string_view::npos) << i << " " << j;
    }
  }
}

TEST_F(CatchupQueriesTest, AStormOfClientsSharesAFewQueriesAndHistories) {
  ASSERT_TRUE(store_);
  for (int i = 0; i < 1000; ++i) store("stored-" + std::to_string(i));
  CatchupQueries queries(store_);
  boost::asio::io_context io;
  constexpr int clients = 300;
  std::vector<std::optional<Result<History>>> answers(clients);
  for (int i = 0; i < clients; ++i) ask(io, queries, answers[i]);
  io.run();
  std::set<const CatchupHistory*> distinct;
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((**answer)->size(), 1000u);
    distinct.insert((**answer).get());
  }
  EXPECT_EQ(distinct.size(), queries.queries_started());
  EXPECT_LE(queries.queries_started(), 5u) << "queries are not shared";
  // Held while the clients replay, given back when they let go.
  EXPECT_GT(queries.budget().held(), 0u);
  answers.clear();
  // The query's thread may still be letting go of its own reference.
  EXPECT_TRUE(testing::eventually([&] { return queries.budget().held() == 0; }))
      << queries.budget().held() << " bytes still held";
}

TEST_F(CatchupQueriesTest, AWindowBeyondTheBudgetFailsAndHoldsNothing) {
  ASSERT_TRUE(store_);
  for (int i = 0; i < 50; ++i) store("stored-" + std::to_string(i));
  CatchupQueries queries(store_, 4096);
  const double refused_before = refused_histories("budget");
  const double store_refusals_before = refused_histories("store");
  auto fetched = testing::run_awaitable(queries.fetch(60s, current_time_ms() - 60'000));
  ASSERT_FALSE(fetched);
  EXPECT_NE(fetched.error().message.find("4096 bytes"), std::string::npos) << fetched.error().message;
  EXPECT_EQ(queries.budget().held(), 0u);
  // Counted for operators under its reason, once per client refused.
  EXPECT_EQ(refused_histories("budget") - refused_before, 1);
  EXPECT_EQ(refused_histories("store"), store_refusals_before);
}

TEST_F(CatchupQueriesTest, AWindowEndsWhenTheClientAskedNotWhenItsQueryRuns) {
  ASSERT_TRUE(store_);
  // An event at the oldest edge of a one-minute window that the client opened a moment
  // ago: a query that runs later (behind another) must still hold it.
  const std::int64_t asked_ms = current_time_ms();
  auto edge = MongodbOsEventPayload::create(boost::json::parse(R"({"step":"edge"})"), "edge");
  edge.event_created_at_ms = asked_ms - 60'000 + 100;
  ASSERT_TRUE(store_->insert_event_blocking(edge));
  CatchupQueries queries(store_);
  ASSERT_TRUE(testing::eventually([&] { return current_time_ms() > asked_ms + 300; }));
  auto fetched = testing::run_awaitable(queries.fetch(60s, asked_ms - 60'000));
  ASSERT_TRUE(fetched) << fetched.error().message;
  const std::size_t first = (*fetched)->first_since(asked_ms - 60'000);
  ASSERT_EQ((*fetched)->size() - first, 1u);
  EXPECT_NE((*fetched)->item(first).find("edge"), std::string_view::npos);
}

}  // namespace
}  // namespace tidewire
