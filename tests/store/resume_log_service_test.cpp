// The resume log against FerretDB: numbers go on across a reopen and are never reused,
// items of one kind are sent in the order of their numbers whoever wrote them, an item
// kept once under a source is not kept again, reads made together give each client its
// own items, and the purge keeps the newest item of each kind.
#include "store/resume_log.hpp"

#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/helpers/wall_clock.hpp"
#include "store/bson_conversion.hpp"
#include "store/mongodb_client.hpp"
#include "store/pooled_collection.hpp"
#include "support/test_services.hpp"

namespace tidewire {
namespace {

using testing::run_awaitable;

class ResumeLogTest : public ::testing::Test {
 protected:
  ResumeLogTest() : scratch_(testing::unique_name("resume")) {}

  std::shared_ptr<ResumeLog> open() {
    if (!store_) {
      auto client = run_awaitable(MongoDbClient::create(testing::test_mongodb_url(), scratch_.name(), "events"));
      if (!client) ADD_FAILURE() << client.error().message;
      store_ = *client;
    }
    auto log = ResumeLog::open_blocking(store_, std::chrono::seconds(3600));
    if (!log) ADD_FAILURE() << log.error().message;
    return log ? *log : nullptr;
  }

  /// Keeps an item; the numbers its `send` was given, in the order it was called.
  InsertOutcome keep(ResumeLog& log, StreamKind kind, std::string key, std::string json, std::string source = {},
                     bool came_again = false) {
    return log.write_blocking(ResumeEntry{kind, std::move(key), std::move(json), std::move(source),
                                          [this](const resume::StreamPlace& place, const std::string& id) {
                                            std::lock_guard lock(mutex_);
                                            sent_.push_back(place.seq);
                                            ids_.push_back(id);
                                          },
                                          came_again});
  }

  testing::ScratchDatabase scratch_;
  std::shared_ptr<MongoDbClient> store_;
  std::mutex mutex_;
  std::vector<std::uint64_t> sent_;
  std::vector<std::string> ids_;
};

TEST_F(ResumeLogTest, NumbersGoOnAcrossAReopenAndIdsStayValid) {
  auto log = open();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->seeded_seq(StreamKind::deposit), 0u);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(keep(*log, StreamKind::deposit, "U", "{}").status, InsertStatus::stored);
  ASSERT_EQ(keep(*log, StreamKind::all_events, "", "{}").status, InsertStatus::stored);
  const std::string first_id = ids_.front();
  log->request_stop();
  log.reset();

  auto again = open();
  ASSERT_TRUE(again);
  // Past every number given out before (whole blocks are reserved at a time).
  EXPECT_GE(again->seeded_seq(StreamKind::deposit), 3u);
  EXPECT_GE(again->seeded_seq(StreamKind::all_events), 1u);
  EXPECT_EQ(again->seeded_seq(StreamKind::request), 0u);
  // The same instance: the same tag and key, so the ids given out before still hold.
  EXPECT_EQ(again->ids().place_of(first_id, StreamKind::deposit, "U")->seq, 1u);
  ASSERT_EQ(keep(*again, StreamKind::deposit, "U", "{}").status, InsertStatus::stored);
  EXPECT_EQ(sent_.back(), again->seeded_seq(StreamKind::deposit) + 1);
}

TEST_F(ResumeLogTest, ItemsOfAKindAreSentInTheOrderOfTheirNumbersFromManyWriters) {
  auto log = open();
  ASSERT_TRUE(log);
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) keep(*log, StreamKind::all_events, "", "{\"w\":" + std::to_string(w) + "}");
    });
  }
  for (auto& writer : writers) writer.join();
  ASSERT_EQ(sent_.size(), 200u);
  for (std::size_t i = 0; i < sent_.size(); ++i) EXPECT_EQ(sent_[i], i + 1);
}

TEST_F(ResumeLogTest, AnItemKeptOnceUnderASourceIsNotKeptOrSentAgainWhenItsEventComesAgain) {
  auto log = open();
  ASSERT_TRUE(log);
  EXPECT_EQ(keep(*log, StreamKind::request, "R", "{}", "event-1").status, InsertStatus::stored);
  // Found however many blocks came after it and were merged meanwhile.
  for (int i = 0; i < 100; ++i) keep(*log, StreamKind::request, "R", "{}", "other-" + std::to_string(i));
  EXPECT_EQ(keep(*log, StreamKind::request, "R", "{}", "event-1", true).status, InsertStatus::duplicate);
  // Another kind may keep an item of the same source; a source never kept is kept.
  EXPECT_EQ(keep(*log, StreamKind::all_events, "", "{}", "event-1", true).status, InsertStatus::stored);
  EXPECT_EQ(keep(*log, StreamKind::request, "R", "{}", "event-2", true).status, InsertStatus::stored);
  EXPECT_EQ(sent_.size(), 103u);
}

TEST_F(ResumeLogTest, ReadsMadeTogetherGiveEachClientItsOwnItemsWithinItsLimit) {
  auto log = open();
  ASSERT_TRUE(log);
  // Numbers 1..30, for keys A, B, C in turn.
  for (int i = 0; i < 30; ++i) {
    const std::string key(1, static_cast<char>('A' + i % 3));
    keep(*log, StreamKind::deposit, key, "{\"n\":" + std::to_string(i + 1) + "}");
  }
  struct Ask {
    std::string key;
    std::uint64_t after, through;
    std::size_t limit;
    std::vector<std::uint64_t> want;
  };
  const std::vector<Ask> asks{{"A", 0, 30, 100, {1, 4, 7, 10, 13, 16, 19, 22, 25, 28}},
                              {"B", 10, 20, 100, {11, 14, 17, 20}},
                              {"C", 0, 30, 3, {3, 6, 9}},
                              {"D", 0, 30, 100, {}}};
  // All asked at once on one loop: they are read together, a few queries for all.
  boost::asio::io_context io;
  std::vector<Result<ResumeLog::Items>> got(asks.size(), Error{"not answered"});
  for (std::size_t i = 0; i < asks.size(); ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          got[i] = co_await log->read_items(StreamKind::deposit, asks[i].key, asks[i].after, asks[i].through, asks[i].limit);
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
  }
  io.run();
  for (std::size_t i = 0; i < asks.size(); ++i) {
    ASSERT_TRUE(got[i]) << got[i].error().message;
    std::vector<std::uint64_t> seqs;
    for (const auto& item : *got[i]) {
      seqs.push_back(item->seq);
      EXPECT_EQ(log->ids().place_of(std::string(item->id()), StreamKind::deposit, asks[i].key)->seq, item->seq);
    }
    EXPECT_EQ(seqs, asks[i].want) << asks[i].key;
  }
  EXPECT_LE(log->reads_made(), 2u);
}

TEST_F(ResumeLogTest, ItemsWrittenOneAtATimeAreMergedIntoFewDocumentsAndReadOnceEach) {
  auto log = open();
  ASSERT_TRUE(log);
  // One group each: without merging, one document per item.
  constexpr std::uint64_t written = 200;
  for (std::uint64_t i = 1; i <= written; ++i) {
    ASSERT_EQ(keep(*log, StreamKind::request, i % 2 ? "A" : "B", "{\"n\":" + std::to_string(i) + "}").status,
              InsertStatus::stored);
  }
  struct Ask {
    std::string key;
    std::uint64_t after;
    std::size_t limit;
    std::uint64_t first, count;
  };
  // Read at once (merged blocks and the small ones they replace may both be there yet)
  // and again once the small ones are gone: each item once, in order.
  for (int round = 0; round < 2; ++round) {
    for (const Ask& ask : {Ask{"A", 0, 1000, 1, 100}, Ask{"B", 50, 1000, 52, 75}, Ask{"A", 10, 5, 11, 5}}) {
      auto got = run_awaitable(log->read_items(StreamKind::request, ask.key, ask.after, written, ask.limit));
      ASSERT_TRUE(got) << got.error().message;
      ASSERT_EQ(got->size(), ask.count) << ask.key << " after " << ask.after;
      for (std::size_t i = 0; i < got->size(); ++i) {
        EXPECT_EQ((*got)[i]->seq, ask.first + 2 * i);
        EXPECT_EQ((*got)[i]->json(), "{\"n\":" + std::to_string(ask.first + 2 * i) + "}");
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // 200 items in a few merged blocks and the newest small ones, beside the instance and
  // the reservation (one document each would be 202), once the blocks merged into others
  // are deleted: together, at the latest by the purge.
  ASSERT_TRUE(log->purge_blocking());
  EXPECT_LE(scratch_.count("events_resume"), 20);
}

TEST_F(ResumeLogTest, MergedBlocksAreMergedAgainAndStillReadExactly) {
  auto log = open();
  ASSERT_TRUE(log);
  // Items of 60 KB: a merge of small blocks holds 18 of them (past 1 MiB), and three such
  // merged blocks are merged again before a fourth would take them past 4 MiB.
  const std::string pad(60'000, 'x');
  auto json = [&](std::uint64_t n) { return "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + pad + "\"}"; };
  constexpr std::uint64_t written = 200;
  for (std::uint64_t i = 1; i <= written; ++i) {
    ASSERT_EQ(keep(*log, StreamKind::deposit, i % 2 ? "A" : "B", json(i)).status, InsertStatus::stored);
  }
  // The widest block, in numbers, once the merges are done.
  auto widest = [&] {
    PooledCollection handle(store_->pool(), store_->database(), "events_resume");
    BsonDocument filter;
    BSON_APPEND_UTF8(filter.get(), "kind", letter_of(StreamKind::deposit));
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(handle.collection(), filter.get(), nullptr, nullptr);
    const bson_t* document = nullptr;
    std::int64_t most = 0;
    while (mongoc_cursor_next(cursor, &document)) {
      bson_iter_t first, last;
      if (bson_iter_init_find(&first, document, "first") && bson_iter_init_find(&last, document, "last")) {
        most = std::max(most, bson_iter_as_int64(&last) - bson_iter_as_int64(&first) + 1);
      }
    }
    mongoc_cursor_destroy(cursor);
    return most;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (widest() < 3 * 18 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(widest(), 3 * 18);
  for (const std::string key : {"A", "B"}) {
    auto got = run_awaitable(log->read_items(StreamKind::deposit, key, 0, written, 1000));
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), written / 2) << key;
    for (std::size_t i = 0; i < got->size(); ++i) {
      const std::uint64_t n = 2 * i + (key == "A" ? 1 : 2);
      EXPECT_EQ((*got)[i]->seq, n);
      EXPECT_EQ((*got)[i]->json(), json(n));
    }
  }
}

TEST_F(ResumeLogTest, ALogOfTheFirstLayoutIsClearedAndItsIdsResetButItsNumbersAreNotReused) {
  // As version 0.11.0 left it: one document per item, its unique index, the instance and
  // a reservation.
  mongoc_collection_t* kept = scratch_.collection("events_resume");
  bson_t* index = BCON_NEW("createIndexes", BCON_UTF8("events_resume"), "indexes", "[", "{", "key", "{", "kind",
                           BCON_INT32(1), "seq", BCON_INT32(1), "}", "name", BCON_UTF8("kind_1_seq_1"), "unique",
                           BCON_BOOL(true), "}", "]");
  bson_t* item = BCON_NEW("_id", BCON_UTF8("d#7"), "kind", BCON_UTF8("d"), "key", BCON_UTF8("U"), "seq",
                          BCON_INT64(7), "at_ms", BCON_INT64(current_time_ms()), "json", BCON_UTF8("{}"));
  bson_t* instance = BCON_NEW("_id", BCON_UTF8("instance"), "tag", BCON_UTF8("old000"), "secret",
                              BCON_UTF8("the old secret"));
  bson_t* reserved = BCON_NEW("_id", BCON_UTF8("reserved:d"), "seq", BCON_INT64(1024));
  bson_error_t error;
  ASSERT_TRUE(mongoc_collection_write_command_with_opts(kept, index, nullptr, nullptr, &error)) << error.message;
  for (bson_t* document : {item, instance, reserved}) {
    ASSERT_TRUE(mongoc_collection_insert_one(kept, document, nullptr, nullptr, &error)) << error.message;
    bson_destroy(document);
  }
  bson_destroy(index);
  const std::string old_id = resume::ResumeIds("old000", "the old secret").id_of(StreamKind::deposit, "U", {7, 1});

  auto log = open();
  ASSERT_TRUE(log);
  EXPECT_NE(log->ids().tag(), "old000");
  EXPECT_FALSE(log->ids().place_of(old_id, StreamKind::deposit, "U"));
  EXPECT_EQ(scratch_.count("events_resume"), 2);  // the new instance and the reservation
  EXPECT_EQ(log->seeded_seq(StreamKind::deposit), 1024u);
  ASSERT_EQ(keep(*log, StreamKind::deposit, "U", "{}").status, InsertStatus::stored);
  EXPECT_EQ(sent_.back(), 1025u);
  log->request_stop();
  log.reset();
  // Once cleared, a later start keeps the new instance.
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ids().place_of(ids_.back(), StreamKind::deposit, "U")->seq, 1025u);
}

TEST_F(ResumeLogTest, ThePurgeDeletesWhatIsPastTheRetentionAndNumbersAreNeverReused) {
  auto log = open();
  ASSERT_TRUE(log);
  for (int i = 0; i < 3; ++i) keep(*log, StreamKind::deposit, "U", "{}");
  // Made old: everything is past the retention now.
  mongoc_collection_t* kept = scratch_.collection("events_resume");
  bson_t* filter = BCON_NEW("kind", BCON_UTF8("d"));
  bson_t* update = BCON_NEW("$set", "{", "at_ms", BCON_INT64(1), "}");
  ASSERT_TRUE(mongoc_collection_update_many(kept, filter, update, nullptr, nullptr, nullptr));
  bson_destroy(filter);
  bson_destroy(update);
  keep(*log, StreamKind::deposit, "U", "{}");  // within the retention: it stays
  auto purged = log->purge_blocking();
  ASSERT_TRUE(purged) << purged.error().message;
  EXPECT_EQ(*purged, 3);
  EXPECT_EQ(scratch_.count("events_resume"), 1 + 1 + 1);  // the item, the instance, the reservation
  // Everything purged: a restart still goes on past the numbers given out.
  ASSERT_EQ(log->purge_blocking().value(), 0);
  filter = BCON_NEW("kind", BCON_UTF8("d"));
  mongoc_collection_delete_many(scratch_.collection("events_resume"), filter, nullptr, nullptr, nullptr);
  bson_destroy(filter);
  log->request_stop();
  log.reset();
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_GE(again->seeded_seq(StreamKind::deposit), 4u);
}

}  // namespace
}  // namespace tidewire
