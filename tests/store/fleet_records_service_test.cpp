// What the instances of a fleet share in the store: the records of stored places, read
// together and purged, against the test store.

#include "store/fleet_records.hpp"

#include <gtest/gtest.h>

#include "common/helpers/wall_clock.hpp"
#include "store/mongodb_client.hpp"
#include "support/test_services.hpp"

namespace tidewire {
namespace {

using testing::run_awaitable;

class FleetRecordsTest : public ::testing::Test {
 protected:
  FleetRecordsTest() : scratch_(testing::unique_name("fleet_records")) {
    auto client = run_awaitable(MongoDbClient::create(testing::test_mongodb_url(), scratch_.name(), "events"));
    if (!client) ADD_FAILURE() << client.error().message;
    if (client) {
      store_ = *client;
      records_ = std::make_unique<FleetRecords>(store_);
      EXPECT_TRUE(records_->index_records_blocking());
    }
  }

  /// Events e<first>..e<last> recorded as stored from the offsets of the same numbers.
  void say_stored(const std::string& epoch, std::int64_t first, std::int64_t last) {
    std::vector<FleetRecords::StoredAt> stored;
    for (std::int64_t offset = first; offset <= last; ++offset) {
      stored.push_back({"e" + std::to_string(offset), {epoch, offset}});
    }
    ASSERT_TRUE(records_->say_stored_blocking(stored));
  }

  testing::ScratchDatabase scratch_;
  std::shared_ptr<MongoDbClient> store_;
  std::unique_ptr<FleetRecords> records_;
};

TEST_F(FleetRecordsTest, ThePlacesAfterTheOneLookedUpComeWithItAndAnotherPlaceIsFoundWhereverItIs) {
  ASSERT_TRUE(records_);
  say_stored("ep", 0, 99);
  // A second delivery: "e5" stored from offset 5, delivered again at 150.
  auto read = records_->stored_places_blocking("e5", "ep", 150, 150 + 1024);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->at("e5").offset, 5);
  // Looked for again alone (an empty stretch): the same record.
  read = records_->stored_places_blocking("e5", "ep", 150, 149);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->at("e5").offset, 5);
  // Behind: the look-up at 10 brings 10..99.
  read = records_->stored_places_blocking("e10", "ep", 10, 10 + 1024);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 90u);
  EXPECT_EQ(read->at("e99").offset, 99);
  // Another epoch's places are not among them; an event never recorded is absent.
  read = records_->stored_places_blocking("never", "other", 0, 1024);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());
}

TEST_F(FleetRecordsTest, APurgeAfterABurstDeletesItsRecordsInBoundedRounds) {
  // More records below the slowest checkpoint than one statement of the development store
  // may delete (about 32,000), as a burst leaves them.
  ASSERT_TRUE(records_);
  const std::int64_t burst = 33'000;
  say_stored("ep", 0, burst - 1);
  ASSERT_TRUE(records_->epoch_after_blocking("").has_value());
  const std::string epoch = *records_->latest_epoch_blocking();
  say_stored(epoch, burst, burst + 9);
  ASSERT_TRUE(records_->record_checkpoint_blocking("p", FleetRecords::Checkpoint{epoch, burst + 5, "d", 0}));
  // The "ep" records are of another epoch than the newest: they all go, in rounds.
  auto purged = records_->purge_claims_blocking(epoch, current_time_ms() - 60'000);
  ASSERT_TRUE(purged) << purged.error().message;
  EXPECT_EQ(*purged, burst + 5);
  EXPECT_EQ(scratch_.count(records_->claims_collection()), 5);
  // A stop asked for ends a purge before its next round.
  say_stored("ep", 0, 99);
  purged = records_->purge_claims_blocking(epoch, current_time_ms() - 60'000, [] { return true; });
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 0);
}

}  // namespace
}  // namespace tidewire
