#include "resume/fleet_resume.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "channels/broadcast_channel.hpp"

namespace tidewire::resume {
namespace {

using Verdict = Placed::Verdict;

constexpr const char* epoch_one = "0123456789ab";
constexpr const char* epoch_two = "ba9876543210";

TEST(FleetResume, AnItemHasOneIdOnEveryInstanceOfTheFleet) {
  // Two instances of one fleet: one key, and each has read another number of epochs before.
  FleetResume a("fleet1", "the fleet's key, shared by its instances");
  FleetResume b("fleet1", "the fleet's key, shared by its instances");
  a.enter_epoch("00000000aaaa");
  a.enter_epoch(epoch_one);
  b.enter_epoch(epoch_one);
  const std::string id = a.id_of(StreamKind::request, "Req1", a.seq_of(epoch_one, 41));
  EXPECT_EQ(id, b.id_of(StreamKind::request, "Req1", b.seq_of(epoch_one, 41)));
  // Each reads it as its own number for that place.
  const Placed at_b = b.place_of(id, StreamKind::request, "Req1", b.seq_of(epoch_one, 100));
  EXPECT_EQ(at_b.verdict, Verdict::at);
  EXPECT_EQ(at_b.seq, b.seq_of(epoch_one, 41));
  EXPECT_EQ(FleetResume::offset_of(at_b.seq), 41);
}

TEST(FleetResume, AnIdIsJudgedByItsFleetEpochStreamAndPlace) {
  FleetResume book("fleet1", "the fleet's key, shared by its instances");
  book.enter_epoch(epoch_one);
  const std::uint64_t last = book.seq_of(epoch_one, 50);
  const std::string at_20 = book.id_of(StreamKind::deposit, "U", book.seq_of(epoch_one, 20));
  const std::string at_80 = book.id_of(StreamKind::deposit, "U", book.seq_of(epoch_one, 80));
  const std::string before_first = book.id_of(StreamKind::deposit, "U", book.seq_of(epoch_one, -1));
  struct Case {
    std::string id;
    StreamKind kind;
    std::string key;
    Verdict verdict;
  };
  for (const Case& c : std::initializer_list<Case>{
           {at_20, StreamKind::deposit, "U", Verdict::at},
           {before_first, StreamKind::deposit, "U", Verdict::at},
           // Another instance sent the client further than this one has read.
           {at_80, StreamKind::deposit, "U", Verdict::ahead},
           // Another stream's, another key's, forged, another fleet's.
           {at_20, StreamKind::request, "U", Verdict::unknown},
           {at_20, StreamKind::deposit, "V", Verdict::unknown},
           {at_20.substr(0, at_20.size() - 1) + (at_20.back() == '0' ? "1" : "0"), StreamKind::deposit, "U",
            Verdict::unknown},
           {FleetResume("fleet1", "another fleet's key").id_of(StreamKind::deposit, "U", last), StreamKind::deposit,
            "U", Verdict::unknown},
           {"", StreamKind::deposit, "U", Verdict::unknown},
           {std::string(200, 'a'), StreamKind::deposit, "U", Verdict::unknown},
       }) {
    EXPECT_EQ(book.place_of(c.id, c.kind, c.key, last).verdict, c.verdict) << c.id;
  }
  // Once the stream is made anew, the ids of the old epoch are nobody's.
  book.enter_epoch(epoch_two);
  EXPECT_EQ(book.place_of(at_20, StreamKind::deposit, "U", book.seq_of(epoch_two, 5)).verdict, Verdict::unknown);
}

TEST(FleetResume, NumbersGrowAcrossEpochsAsTheChannelsWant) {
  FleetResume book("fleet1", "the fleet's key, shared by its instances");
  book.enter_epoch(epoch_one);
  const std::uint64_t late_in_one = book.seq_of(epoch_one, 1'000'000);
  EXPECT_EQ(book.enter_epoch(epoch_one), book.enter_epoch(epoch_one));
  book.enter_epoch(epoch_two);
  EXPECT_LT(late_in_one, book.seq_of(epoch_two, -1));
  EXPECT_LT(book.seq_of(epoch_two, -1), book.seq_of(epoch_two, 0));
}

TEST(FleetResume, AClientAwayForTooLongIsExpiredWithoutAReadOfTheStream) {
  FleetResume book("fleet1", "the fleet's key, shared by its instances");
  book.enter_epoch(epoch_one);
  bool read = false;
  book.read_missed_with([&](StreamKind, std::string, std::string, std::int64_t, std::int64_t,
                            std::size_t) -> boost::asio::awaitable<Result<ResumeBook::Read>> {
    read = true;
    co_return ResumeBook::Read{};
  });
  boost::asio::io_context loop;
  std::optional<Result<ResumeBook::Read>> got;
  boost::asio::co_spawn(
      loop,
      [&]() -> boost::asio::awaitable<void> {
        got = co_await book.read(StreamKind::deposit, "U", book.seq_of(epoch_one, 0),
                                 book.seq_of(epoch_one, FleetResume::max_replay_messages + 1), 100);
      },
      boost::asio::detached);
  loop.run();
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->expired);
  EXPECT_FALSE(read);
}

TEST(BroadcastChannelResume, AStretchNotSeenIsNotReplayedAndQuietPlacesMoveTheChannelsPosition) {
  BroadcastChannel<std::uint64_t> channel(16);
  channel.keep_for_resume([](const std::uint64_t& seq) { return seq; }, 0);
  // The process reads a shared log from its middle: nothing at or below 100 is held.
  channel.hold_from(100);
  EXPECT_EQ(channel.resume_position().last_seq, 100u);
  channel.send(std::make_shared<const std::uint64_t>(101));
  std::vector<std::shared_ptr<const std::uint64_t>> out;
  auto any = [](const std::uint64_t&) { return true; };
  EXPECT_EQ(channel.replay(99, 10, any, out, 10), BroadcastChannel<std::uint64_t>::Replay::not_held);
  EXPECT_EQ(channel.replay(100, 10, any, out, 10), BroadcastChannel<std::uint64_t>::Replay::covered);
  EXPECT_EQ(out.size(), 1u);
  // Messages that gave this channel no item: its position moves on, a replay from there is covered.
  channel.advance(140);
  EXPECT_EQ(channel.resume_position().last_seq, 140u);
  out.clear();
  EXPECT_EQ(channel.replay(140, 10, any, out, 10), BroadcastChannel<std::uint64_t>::Replay::covered);
  EXPECT_TRUE(out.empty());
  // A run that goes on where the last one stopped leaves what is held alone.
  channel.hold_from(140);
  out.clear();
  EXPECT_EQ(channel.replay(100, 10, any, out, 10), BroadcastChannel<std::uint64_t>::Replay::covered);
  // An item sent again under its number (its message handled again) is replayed once.
  channel.send(std::make_shared<const std::uint64_t>(141));
  channel.send(std::make_shared<const std::uint64_t>(141));
  channel.send(std::make_shared<const std::uint64_t>(142));
  out.clear();
  EXPECT_EQ(channel.replay(140, 10, any, out, 10), BroadcastChannel<std::uint64_t>::Replay::covered);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(*out[0], 141u);
  EXPECT_EQ(*out[1], 142u);
}

}  // namespace
}  // namespace tidewire::resume
