// Where a resume's cut-offs fall, counted on a clock the test sets: a client's id expires
// just past the retention, and the purge deletes just what is past it.

#include "sse/resume_start.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/mongodb_client.hpp"
#include "store/resume_log.hpp"
#include "support/set_clock.hpp"
#include "support/test_services.hpp"

namespace tidewire::sse {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kept_at_ms = 1'800'000'000'000;
constexpr std::chrono::seconds retention{60};

class ResumeCutOffsTest : public ::testing::Test {
 protected:
  ResumeCutOffsTest() : scratch_(testing::unique_name("cutoffs")), clock_(kept_at_ms) {
    auto client = testing::run_awaitable(MongoDbClient::create(testing::test_mongodb_url(), scratch_.name(), "events"));
    if (!client) {
      ADD_FAILURE() << client.error().message;
      return;
    }
    store_ = *client;
    auto log = ResumeLog::open_blocking(store_, retention, clock_);
    if (!log) ADD_FAILURE() << log.error().message;
    if (log) log_ = *log;
  }
  ~ResumeCutOffsTest() override {
    if (log_) log_->request_stop();
  }

  /// Keeps one deposit item for "U" now; its id.
  std::string keep() {
    std::string id;
    const InsertOutcome kept = log_->write_blocking(ResumeEntry{
        StreamKind::deposit, "U", R"({"n":1})", {}, [&](const resume::StreamPlace&, const std::string& given) { id = given; }});
    EXPECT_EQ(kept.status, InsertStatus::stored) << kept.message;
    return id;
  }

  /// The block a client coming back with `id` is first given, with `last_seq` items sent.
  std::string first_block(const std::string& id, std::uint64_t last_seq) {
    detail::ResumeDecision decision = detail::decide(*log_, StreamKind::deposit, "U", id, last_seq);
    if (!decision.start) return "replay after " + std::to_string(decision.after);
    ChunkBatch out(false);
    decision.start->poll(out, 100);
    return out.bytes();
  }

  testing::ScratchDatabase scratch_;
  testing::SetClock clock_;
  std::shared_ptr<MongoDbClient> store_;
  std::shared_ptr<ResumeLog> log_;
};

TEST_F(ResumeCutOffsTest, AnIdExpiresJustPastTheRetentionAndThePurgeTakesJustWhatIsPastIt) {
  ASSERT_TRUE(log_);
  const std::string first = keep();
  keep();  // sent after the first: a client at the first has missed it
  struct Case {
    std::chrono::milliseconds later;
    bool expired;
    bool purges;  // the items' blocks are deleted by this purge
  };
  const Case cases[] = {
      {0ms, false, false},
      {retention - 1ms, false, false},
      {retention, false, false},  // the retention itself is still within
      {retention + 1ms, true, true},
      {retention + 24h, true, false},  // gone already
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.later.count());
    clock_.set(kept_at_ms + c.later.count());
    const std::string block = first_block(first, 2);
    if (c.expired) {
      EXPECT_NE(block.find("event: reset\n"), std::string::npos) << block;
      EXPECT_NE(block.find("expired"), std::string::npos) << block;
    } else {
      EXPECT_EQ(block, "replay after 1");
    }
    const Result<std::int64_t> purged = log_->purge_blocking();
    ASSERT_TRUE(purged) << purged.error().message;
    EXPECT_EQ(*purged > 0, c.purges) << *purged;
  }
  // A client that missed nothing is never expired, however long it was away.
  EXPECT_EQ(first_block(first, 1).find("reset"), std::string::npos);
}

}  // namespace
}  // namespace tidewire::sse
