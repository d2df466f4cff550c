// The seam between a resuming client's replay and its live items: whatever the
// interleaving of sends and joins, a client that joins and then replays from the items the
// channel holds gets every item after its id exactly once, in order.
#include "channels/sender.hpp"

#include <atomic>
#include <random>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "models/channel_items.hpp"

namespace tidewire {
namespace {

struct Numbered {
  std::string id;  // non-empty when kept for resume
  std::uint64_t seq = 0;
  int key = 0;
};
std::uint64_t seq_of(const Numbered& item) { return item.seq; }

using Channel = BroadcastChannel<Numbered>;
using Items = std::vector<std::shared_ptr<const Numbered>>;

std::shared_ptr<const Numbered> numbered(std::uint64_t seq, int key = 0) {
  return std::make_shared<const Numbered>(Numbered{"id" + std::to_string(seq), seq, key});
}

/// Joins, replays from `after` and then reads live items until `last` came: the numbers seen.
std::vector<std::uint64_t> resume(Channel& channel, std::uint64_t after, std::uint64_t last) {
  auto joined = channel.subscribe();
  Items replayed;
  auto result = channel.replay(after, joined.next_seq, [](const Numbered&) { return true; }, replayed, 100'000);
  EXPECT_EQ(result, Channel::Replay::covered);
  std::vector<std::uint64_t> seen;
  for (const auto& item : replayed) seen.push_back(item->seq);
  // Live: what was sent from the join on.
  std::uint64_t next = joined.next_seq;
  while (seen.empty() || seen.back() < last) {
    Items live;
    auto pulled = channel.pull(next, live);
    EXPECT_EQ(pulled.first_seq, next) << "the channel let live items go";
    next += live.size();
    for (const auto& item : live) seen.push_back(item->seq);
    if (live.empty()) std::this_thread::yield();
  }
  channel.unsubscribe();
  return seen;
}

TEST(ResumeSeam, ReplayAndLiveItemsMeetWithoutGapOrRepeatUnderConcurrentSends) {
  constexpr std::uint64_t total = 20'000;
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    Channel channel(total + 1);
    channel.keep_for_resume(&seq_of, 0);
    std::atomic<std::uint64_t> sent{0};
    std::thread sender([&] {
      for (std::uint64_t seq = 1; seq <= total; ++seq) {
        channel.send(numbered(seq));
        sent.store(seq);
      }
    });
    // Join at a random moment, from a random id already sent.
    const std::uint64_t join_after = random() % (total / 2);
    while (sent.load() < join_after) std::this_thread::yield();
    const std::uint64_t after = random() % (sent.load() + 1);
    const std::vector<std::uint64_t> seen = resume(channel, after, total);
    sender.join();
    ASSERT_EQ(seen.size(), total - after) << "round " << round << " after " << after;
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], after + 1 + i) << "round " << round;
  }
}

TEST(ResumeSeam, AReplayIsRefusedWhenTheHeldItemsMayNotCoverIt) {
  Channel channel(4);
  channel.keep_for_resume(&seq_of, 10);  // numbers 1..10 were sent before a restart
  Items out;
  auto joined = channel.subscribe();
  EXPECT_EQ(joined.last_resume_seq, 10u);
  EXPECT_EQ(channel.replay(9, joined.next_seq, [](const Numbered&) { return true; }, out, 10), Channel::Replay::not_held);
  EXPECT_EQ(channel.replay(10, joined.next_seq, [](const Numbered&) { return true; }, out, 10), Channel::Replay::covered);
  for (std::uint64_t seq = 11; seq <= 16; ++seq) channel.send(numbered(seq));  // 11 and 12 are let go
  joined = channel.subscribe();
  out.clear();
  EXPECT_EQ(channel.replay(11, joined.next_seq, [](const Numbered&) { return true; }, out, 10), Channel::Replay::not_held);
  EXPECT_EQ(channel.replay(12, joined.next_seq, [](const Numbered&) { return true; }, out, 10), Channel::Replay::covered);
  EXPECT_EQ(out.size(), 4u);
  out.clear();
  EXPECT_EQ(channel.replay(12, joined.next_seq, [](const Numbered&) { return true; }, out, 3), Channel::Replay::too_many);
  // A stretch the channel did not see: the held items no longer cover what came before it.
  channel.hold_from(17);
  out.clear();
  EXPECT_EQ(channel.replay(16, joined.next_seq, [](const Numbered&) { return true; }, out, 10), Channel::Replay::not_held);
  EXPECT_EQ(channel.replay(17, joined.next_seq, [](const Numbered&) { return true; }, out, 10), Channel::Replay::covered);
  channel.unsubscribe();
  channel.unsubscribe();
}

TEST(ResumeSeam, KeptItemsStayWithoutSubscribersAndReplayFiltersByKeyAndId) {
  Channel channel(16);
  channel.keep_for_resume(&seq_of, 0);
  channel.send(numbered(1, 1));
  channel.send(numbered(2, 2));
  // An item sent without an id stands where the last numbered one does, and is not replayed.
  channel.send(std::make_shared<const Numbered>(Numbered{"", 0, 1}));
  channel.send(numbered(3, 1));
  auto joined = channel.subscribe();
  EXPECT_EQ(joined.last_resume_seq, 3u);
  Items out;
  auto of_key_one = [](const Numbered& item) { return !item.id.empty() && item.key == 1; };
  EXPECT_EQ(channel.replay(0, joined.next_seq, of_key_one, out, 10), Channel::Replay::covered);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->seq, 1u);
  EXPECT_EQ(out[1]->seq, 3u);
  channel.unsubscribe();
  EXPECT_EQ(channel.held().items, 4u);
}

}  // namespace
}  // namespace tidewire
