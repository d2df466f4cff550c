#include "resume/recent_items.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tidewire::resume {
namespace {

std::string deposit_json(const std::string& user, std::uint64_t seq) {
  return fmt::format(R"({{"spanId":"dep","name":"Deposit sighted","zephyxAccountAddress":"{}",)"
                     R"("externalChainDepositTxHash":"tx-{}","externalChainId":1,"amount":"5"}})",
                     user, seq);
}

/// Items kept for the users `User0` to `User<users - 1>` in turn, one a message, messages
/// `first` to `last`, after a start after `first - 1`.
class Kept {
 public:
  explicit Kept(std::size_t budget = RecentItems::default_budget_bytes, std::size_t replay_budget = 1 << 20)
      : held_(std::make_shared<std::atomic<std::size_t>>(0)),
        recent_(budget, RecentItems::SharedBudget{held_, replay_budget},
                [](StreamKind kind, std::string_view key, std::uint64_t seq) {
                  return fmt::format("{}-{}-{}", letter_of(kind), key, seq);
                }) {}

  void fill(std::uint64_t first, std::uint64_t last, int users) {
    recent_.begin_after(first - 1);
    for (std::uint64_t seq = first; seq <= last; ++seq) {
      const std::string user = "User" + std::to_string(seq % users);
      recent_.keep(StreamKind::deposit, user, seq, deposit_json(user, seq));
      recent_.handled_through(seq);
    }
  }

  /// The numbers of what a read gives, or none when it is not covered.
  std::optional<std::vector<std::uint64_t>> seqs(const std::string& key, std::uint64_t after, std::uint64_t through,
                                                 std::size_t limit = 10'001) {
    std::optional<ResumeBook::Read> read = recent_.read(StreamKind::deposit, key, after, through, limit);
    if (!read) return std::nullopt;
    std::vector<std::uint64_t> seqs;
    for (const auto& item : read->items) seqs.push_back(item->seq);
    return seqs;
  }

  std::shared_ptr<std::atomic<std::size_t>> held_;
  RecentItems recent_;
};

TEST(RecentItems, AReadGivesTheKeysItemsAsSentWithTheirIds) {
  Kept kept;
  kept.fill(101, 200, 10);
  std::optional<ResumeBook::Read> read = kept.recent_.read(StreamKind::deposit, "User3", 150, 180, 10'001);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->expired);
  EXPECT_EQ(read->read_through, 180u);
  ASSERT_EQ(read->items.size(), 3u);  // 153, 163, 173
  EXPECT_EQ(read->items[0]->seq, 153u);
  EXPECT_EQ(read->items[0]->id(), "d-User3-153");
  EXPECT_EQ(read->items[0]->json(), deposit_json("User3", 153));
  EXPECT_EQ(read->items[2]->json(), deposit_json("User3", 173));
  // The same key's request notifications are another stream, a key nobody sent to is
  // covered and empty, and all events are their channel's alone.
  std::optional<ResumeBook::Read> requests = kept.recent_.read(StreamKind::request, "User3", 150, 180, 10'001);
  ASSERT_TRUE(requests);
  EXPECT_TRUE(requests->items.empty());
  EXPECT_EQ(kept.seqs("Nobody", 150, 180), std::vector<std::uint64_t>{});
  EXPECT_FALSE(kept.recent_.read(StreamKind::all_events, "", 150, 180, 10'001));
}

TEST(RecentItems, OnlyWhatTheStretchCoversIsGiven) {
  struct Case {
    const char* what;
    std::uint64_t after;
    std::uint64_t through;
    bool covered;
  };
  const Case cases[] = {
      {"from the stretch's start", 100, 200, true},
      {"an id before the stretch", 99, 200, false},
      {"through the message being handled, its deposit sent", 150, 201, true},
      {"past what is handled and sent", 150, 202, false},
      {"nothing missed", 200, 200, true},
  };
  Kept kept;
  kept.fill(101, 200, 10);
  // Message 201's deposit is sent before its event is stored: its channel stands at 201.
  kept.recent_.keep(StreamKind::deposit, "User1", 201, deposit_json("User1", 201));
  for (const Case& c : cases) {
    EXPECT_EQ(kept.seqs("User1", c.after, c.through).has_value(), c.covered) << c.what;
  }
  EXPECT_EQ(kept.seqs("User1", 190, 201), (std::vector<std::uint64_t>{191, 201}));
  // A request client stands at most where the request channel does.
  EXPECT_FALSE(kept.recent_.read(StreamKind::request, "User1", 150, 201, 10'001));
}

TEST(RecentItems, AMessageHandledAgainIsKeptOnce) {
  Kept kept;
  kept.fill(1, 10, 1);
  // The run ended before the message was acknowledged: the next one handles it again.
  kept.recent_.begin_after(10);
  kept.recent_.keep(StreamKind::deposit, "User0", 10, deposit_json("User0", 10));
  kept.recent_.handled_through(10);
  EXPECT_EQ(kept.seqs("User0", 8, 10), (std::vector<std::uint64_t>{9, 10}));
}

TEST(RecentItems, PastItsBudgetTheOldestGoAndTheStretchStartsAfterThem) {
  Kept kept(256 * 1024);
  kept.fill(1, 5000, 100);
  EXPECT_LE(kept.recent_.kept_bytes(), 256u * 1024);
  EXPECT_FALSE(kept.seqs("User1", 0, 5000));
  // The last items are kept: those since message 4900 of User1.
  EXPECT_EQ(kept.seqs("User1", 4900, 5000), (std::vector<std::uint64_t>{4901}));
}

TEST(RecentItems, AStartElsewhereForgetsWhatWasKeptAndAGoingOnKeepsIt) {
  Kept kept;
  kept.fill(1, 100, 10);
  kept.recent_.begin_after(100);  // a run that goes on where the last one stopped
  EXPECT_EQ(kept.seqs("User1", 0, 100)->size(), 10u);
  kept.recent_.begin_after(500);  // another epoch, or a start after a gap
  EXPECT_FALSE(kept.seqs("User1", 0, 100));
  EXPECT_EQ(kept.seqs("User1", 500, 500), std::vector<std::uint64_t>{});
}

TEST(RecentItems, AnItemTooLargeToKeepSendsItsKeysReplaysAcrossItToTheStream) {
  Kept kept;
  kept.fill(1, 100, 10);
  kept.recent_.keep(StreamKind::deposit, "User1", 101, std::string(RecentItems::max_item_bytes + 1, 'x'));
  kept.recent_.handled_through(101);
  EXPECT_FALSE(kept.seqs("User1", 50, 101));
  EXPECT_EQ(kept.seqs("User1", 50, 100), (std::vector<std::uint64_t>{51, 61, 71, 81, 91}));
  EXPECT_EQ(kept.seqs("User1", 101, 101), std::vector<std::uint64_t>{});
  // Other keys are not concerned.
  EXPECT_EQ(kept.seqs("User2", 80, 101), (std::vector<std::uint64_t>{82, 92}));
}

TEST(RecentItems, ALongReadComesInPagesAndTooManyAreLeftToTheStream) {
  Kept kept;
  kept.fill(1, 1000, 1);
  std::vector<std::uint64_t> read;
  std::size_t pages = 0;
  for (std::uint64_t after = 0; after < 1000; ++pages) {
    std::optional<ResumeBook::Read> page = kept.recent_.read(StreamKind::deposit, "User0", after, 1000, 10'000);
    ASSERT_TRUE(page);
    ASSERT_LE(page->items.size(), RecentItems::page_items);
    for (const auto& item : page->items) read.push_back(item->seq);
    after = page->read_through;
  }
  std::vector<std::uint64_t> all(1000);
  for (std::uint64_t n = 0; n < 1000; ++n) all[n] = n + 1;
  EXPECT_EQ(read, all);
  EXPECT_EQ(pages, 4u);
  EXPECT_FALSE(kept.recent_.read(StreamKind::deposit, "User0", 0, 1000, 1000));
}

TEST(RecentItems, WhatAReadHandsOutCountsAgainstTheReplaysBudget) {
  Kept kept(RecentItems::default_budget_bytes, 64 * 1024);
  kept.fill(1, 1000, 4);
  {
    std::optional<ResumeBook::Read> read = kept.recent_.read(StreamKind::deposit, "User0", 0, 400, 10'001);
    ASSERT_TRUE(read);
    EXPECT_GT(kept.held_->load(), 0u);
    // Another page would go past it: the stream's replays, which wait for the budget, get it.
    EXPECT_FALSE(kept.recent_.read(StreamKind::deposit, "User1", 0, 1000, 10'001));
  }
  EXPECT_EQ(kept.held_->load(), 0u);
}

}  // namespace
}  // namespace tidewire::resume
