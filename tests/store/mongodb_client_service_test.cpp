#include "store/mongodb_client.hpp"

#include <atomic>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "common/helpers/sha256_hex.hpp"
#include "common/helpers/wall_clock.hpp"
#include "common/json/json_writer.hpp"
#include "support/eventually.hpp"
#include "support/test_services.hpp"

namespace tidewire {
namespace {

using testing::run_awaitable;

class MongoDbClientTest : public ::testing::Test {
 protected:
  MongoDbClientTest() : scratch_(testing::unique_name("store")) {}

  std::shared_ptr<MongoDbClient> connect() {
    auto client = run_awaitable(
        MongoDbClient::create(testing::test_mongodb_url(), scratch_.name(), collection_));
    if (!client) ADD_FAILURE() << client.error().message;
    return client ? *client : nullptr;
  }

  static MongodbOsEventPayload document(std::string id_source, std::int64_t created_at_ms,
                                        std::string_view payload = R"({"k":"v"})") {
    auto doc = MongodbOsEventPayload::create(boost::json::parse(payload), id_source);
    doc.event_created_at_ms = created_at_ms;
    return doc;
  }

  testing::ScratchDatabase scratch_;
  std::string collection_ = "events";
};

TEST_F(MongoDbClientTest, CreatesBothIndexesAndStartsAgainOnTheSameCollection) {
  ASSERT_TRUE(connect());
  ASSERT_TRUE(connect());
  mongoc_cursor_t* cursor = mongoc_collection_find_indexes_with_opts(
      scratch_.collection(collection_), nullptr);
  const bson_t* index = nullptr;
  std::vector<std::string> described;
  while (mongoc_cursor_next(cursor, &index)) {
    bson_iter_t iter;
    std::string entry;
    if (bson_iter_init_find(&iter, index, "name")) entry = bson_iter_utf8(&iter, nullptr);
    if (bson_iter_init_find(&iter, index, "unique") && bson_iter_as_bool(&iter)) entry += " unique";
    described.push_back(entry);
  }
  mongoc_cursor_destroy(cursor);
  EXPECT_EQ(described, (std::vector<std::string>{"_id_", "event_created_at_ms_1",
                                                 "event_message_id_1 unique"}));
}

TEST_F(MongoDbClientTest, ASecondInsertOfTheSameIdIsRefusedWithTheDuplicateMessage) {
  auto store = connect();
  ASSERT_TRUE(store);
  auto first = document("delivery-1", 1000);
  ASSERT_TRUE(run_awaitable(store->insert_event(first)));
  auto again = document("delivery-1", 2000, R"({"other":true})");
  auto refused = run_awaitable(store->insert_event(again));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Event with message_id '" + sha256_hex("delivery-1") + "' already exists");
  EXPECT_EQ(scratch_.count(collection_), 1);
  // The blocking form reports the same.
  auto blocking = store->insert_event_blocking(again);
  ASSERT_FALSE(blocking);
  EXPECT_EQ(blocking.error().message, refused.error().message);
}

TEST_F(MongoDbClientTest, ConcurrentInsertsOfOneIdStoreItOnce) {
  auto store = connect();
  ASSERT_TRUE(store);
  boost::asio::io_context io;
  int stored = 0, duplicates = 0;
  auto doc = document("same", 1);
  for (int i = 0; i < 6; ++i) {
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
      auto result = co_await store->insert_event(doc);
      if (result) {
        ++stored;
      } else if (result.error().message.find("already exists") != std::string::npos) {
        ++duplicates;
      }
    }, boost::asio::detached);
  }
  io.run();
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(duplicates, 5);
}

TEST_F(MongoDbClientTest, InsertsMadeTogetherAreStoredTogetherEachWithItsOwnOutcome) {
  auto store = connect();
  ASSERT_TRUE(store);
  ASSERT_TRUE(run_awaitable(store->insert_event(document("stored-before", 1))));
  struct Case {
    std::string id_source;
    std::string payload;
    InsertStatus outcome;
    std::string message;  // a part of the error
  };
  std::vector<Case> cases;
  for (int i = 0; i < 60; ++i) cases.push_back({"new-" + std::to_string(i), R"({"k":"v"})", InsertStatus::stored, ""});
  cases.push_back({"stored-before", R"({"k":"v"})", InsertStatus::duplicate, "already exists"});
  // Refused by the driver before sending, and by the server: the rest of the group is stored.
  cases.push_back({"empty-key", R"({"":1})", InsertStatus::permanent_failure, "empty key"});
  cases.push_back({"dollar-key", R"({"$set":1})", InsertStatus::permanent_failure, "$set"});
  // The same id three times among the others: one of them is stored (checked below).
  for (int i = 0; i < 3; ++i) cases.push_back({"twin", R"({"k":"v"})", InsertStatus::stored, ""});
  for (int i = 60; i < 80; ++i) cases.push_back({"new-" + std::to_string(i), R"({"k":"v"})", InsertStatus::stored, ""});

  boost::asio::io_context io;
  std::vector<Result<void>> results(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    boost::asio::co_spawn(io, [&, i]() -> boost::asio::awaitable<void> {
      auto doc = document(cases[i].id_source, 100 + static_cast<std::int64_t>(i), cases[i].payload);
      results[i] = co_await store->insert_event(doc);
    }, boost::asio::detached);
  }
  io.run();
  int twins_stored = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (c.id_source == "twin") {
      if (results[i]) {
        ++twins_stored;
      } else {
        EXPECT_NE(results[i].error().message.find("already exists"), std::string::npos);
      }
    } else if (c.outcome == InsertStatus::stored) {
      EXPECT_TRUE(results[i]) << c.id_source << ": " << results[i].error().message;
    } else {
      ASSERT_FALSE(results[i]) << c.id_source;
      EXPECT_NE(results[i].error().message.find(c.message), std::string::npos)
          << c.id_source << ": " << results[i].error().message;
    }
  }
  EXPECT_EQ(twins_stored, 1);
  EXPECT_EQ(scratch_.count(collection_), 1 + 80 + 1);

  // The consumer's one-at-a-time form tells a refused document from an unreachable store:
  // a document the driver refuses is not worth retrying.
  InsertOutcome refused = store->insert_event_outcome(document("alone", 5, R"({"":1})"));
  EXPECT_EQ(refused.status, InsertStatus::permanent_failure) << refused.message;
}

TEST_F(MongoDbClientTest, ReadsTheWindowInclusivelyOldestFirst) {
  auto store = connect();
  ASSERT_TRUE(store);
  for (auto [id, at] : {std::pair{"c", 3000}, std::pair{"a", 1000}, std::pair{"b", 2000},
                        std::pair{"d", 2500}}) {
    ASSERT_TRUE(run_awaitable(store->insert_event(document(id, at))));
  }
  auto events = run_awaitable(store->get_events_since(2000));
  ASSERT_TRUE(events) << events.error().message;
  std::vector<std::int64_t> times;
  for (const auto& e : *events) times.push_back(e.event_created_at_ms);
  EXPECT_EQ(times, (std::vector<std::int64_t>{2000, 2500, 3000}));
  EXPECT_EQ((*events)[0].event_message_id, sha256_hex("b"));

  auto future = run_awaitable(store->get_events_since(current_time_ms() + 60'000));
  ASSERT_TRUE(future);
  EXPECT_TRUE(future->empty());
}

TEST_F(MongoDbClientTest, StoresPayloadsAsTheyAreAndReadsThemBack) {
  auto store = connect();
  ASSERT_TRUE(store);
  const std::string payload =
      R"({"z_key":{"list":[1,-2,2.5,"é\u0000",null,true]},"a":9223372036854775807,"e":{}})";
  ASSERT_TRUE(run_awaitable(store->insert_event(document("p", 10, payload))));
  auto events = run_awaitable(store->get_events_since(0));
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(json::to_json_text((*events)[0].payload),
            json::to_json_text(boost::json::parse(payload)));

  auto too_large = run_awaitable(store->insert_event(document("q", 11, R"({"n":18446744073709551615})")));
  ASSERT_FALSE(too_large);
  EXPECT_NE(too_large.error().message.find("18446744073709551615"), std::string::npos);
}

TEST_F(MongoDbClientTest, IgnoresExtraKeysButFailsOnADocumentMissingOne) {
  auto store = connect();
  ASSERT_TRUE(store);
  scratch_.insert_raw(collection_,
                      R"({"event_message_id":"x","event_created_at_ms":{"$numberLong":"5"},"payload":1,"note":"extra"})");
  auto events = run_awaitable(store->get_events_since(0));
  ASSERT_TRUE(events) << events.error().message;
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].event_message_id, "x");

  scratch_.insert_raw(collection_, R"({"event_message_id":"y","event_created_at_ms":{"$numberLong":"6"}})");
  auto failed = run_awaitable(store->get_events_since(0));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("payload"), std::string::npos) << failed.error().message;
}

TEST(MongoDbClientErrors, UnreachableServerAndMalformedUrlFail) {
  struct Case {
    std::string url;
    std::string message;
  };
  const Case cases[] = {
      {"mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300", "No suitable servers"},
      {"mongo://127.0.0.1", "Invalid URI Schema"},
      {"mongodb://", "Invalid"},
  };
  for (const Case& c : cases) {
    auto started = std::chrono::steady_clock::now();
    auto client = run_awaitable(MongoDbClient::create(c.url, "db", "events"));
    ASSERT_FALSE(client) << c.url;
    EXPECT_NE(client.error().message.find(c.message), std::string::npos)
        << c.url << " -> " << client.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  }
}

}  // namespace
}  // namespace tidewire
