// Publishing broadcasts to a stream of the test broker, and reading them back.

#include "fleet/broadcast_publisher.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/amqp/amqp_connection.hpp"
#include "fleet/broadcast_seal.hpp"
#include "support/test_services.hpp"

namespace tidewire::fleet {
namespace {

std::string broker_url() { return testing::service_setting("TIDEWIRE_TEST_AMQP_URL"); }

class StreamOfTheTest {
 public:
  StreamOfTheTest() : name_(testing::unique_name("stream")) {
    auto connection = amqp::AmqpConnection::open(broker_url());
    EXPECT_TRUE(connection) << connection.error().message;
    if (!connection) return;
    connection_ = std::move(*connection);
    auto channel = connection_->open_channel();
    auto declared = connection_->declare_stream(*channel, name_, amqp::StreamArguments{std::nullopt, 1 << 26, 1 << 20});
    EXPECT_TRUE(declared && *declared == amqp::StreamDeclared::declared);
  }
  ~StreamOfTheTest() {
    if (!connection_) return;
    auto channel = connection_->open_channel();
    if (channel) {
      EXPECT_TRUE(connection_->delete_queue(*channel, name_));
    }
  }
  const std::string& name() const { return name_; }
  amqp::AmqpConnection& connection() { return *connection_; }

 private:
  std::string name_;
  std::unique_ptr<amqp::AmqpConnection> connection_;
};

amqp::Confirmation publish_one(BroadcastPublisher& publisher, amqp::Publication publication,
                               std::string id = "b") {
  return testing::run_awaitable(publisher.publish(std::move(publication), std::move(id)));
}

TEST(BroadcastPublisher, ABroadcastIsConfirmedOnceStoredAndReadBackWithItsHeadersAndOffset) {
  StreamOfTheTest stream;
  BroadcastPublisher publisher(broker_url(), stream.name());
  const std::string body = R"("hello")";
  for (int i = 0; i < 3; ++i) {
    const SealedBroadcast made{"b" + std::to_string(i), 1000 + i};
    EXPECT_EQ(publish_one(publisher, {body, broadcast_headers("token", made, body)}), amqp::Confirmation::confirmed);
  }
  auto channel = stream.connection().open_channel();
  ASSERT_TRUE(channel);
  ASSERT_TRUE(stream.connection().consume(*channel, stream.name(), 10, amqp::StreamStart{amqp::StreamStart::At::first, 0}));
  std::vector<std::int64_t> offsets;
  for (int i = 0; i < 3; ++i) {
    amqp::ConsumeResult next = stream.connection().next_delivery(std::chrono::seconds(5));
    auto* delivery = std::get_if<amqp::Delivery>(&next);
    ASSERT_NE(delivery, nullptr) << i;
    EXPECT_EQ(delivery->body, body);
    ASSERT_TRUE(delivery->stream_offset);
    offsets.push_back(*delivery->stream_offset);
    EXPECT_EQ(sealed_broadcast(delivery->own_headers, delivery->body, "token"),
              (SealedBroadcast{"b" + std::to_string(i), 1000 + i}));
  }
  EXPECT_TRUE(offsets[0] < offsets[1] && offsets[1] < offsets[2]);
}

TEST(BroadcastPublisher, ABroadcastToAMissingStreamIsReturned) {
  BroadcastPublisher publisher(broker_url(), testing::unique_name("no_such_stream"));
  EXPECT_EQ(publish_one(publisher, {R"("lost")", {}}), amqp::Confirmation::returned);
  // The connection goes on: the next one is answered as well.
  EXPECT_EQ(publish_one(publisher, {R"("lost again")", {}}), amqp::Confirmation::returned);
  // What the broker did not take is not waited for.
  EXPECT_EQ(publisher.unread(), 0u);
}

TEST(BroadcastPublisher, OwnBroadcastsNotReadBackHoldTheNextUntilOneIs) {
  StreamOfTheTest stream;
  BroadcastPublisher publisher(broker_url(), stream.name());
  for (std::size_t i = 0; i < BroadcastPublisher::max_unread; ++i) {
    ASSERT_EQ(publish_one(publisher, {R"("x")", {}}, "own-" + std::to_string(i)), amqp::Confirmation::confirmed);
  }
  EXPECT_EQ(publisher.unread(), BroadcastPublisher::max_unread);
  // A flood: answers wait for their read back up to the longest pace.
  EXPECT_EQ(publisher.answer_wait(), BroadcastPublisher::longest_pace);
  // Another instance's broadcast read back makes no room.
  publisher.read_back("someone-else's");
  std::atomic<bool> answered{false};
  amqp::Confirmation next = amqp::Confirmation::unconfirmed;
  std::thread publishing([&] {
    next = publish_one(publisher, {R"("paced")", {}}, "own-next");
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(answered.load()) << "published with " << BroadcastPublisher::max_unread << " unread";
  publisher.read_back("own-0");
  publishing.join();
  EXPECT_EQ(next, amqp::Confirmation::confirmed);
  EXPECT_EQ(publisher.unread(), BroadcastPublisher::max_unread);
}

TEST(BroadcastPublisher, TheAnswerWaitsUntilTheBroadcastIsReadBackOrItsLongestWait) {
  StreamOfTheTest stream;
  BroadcastPublisher publisher(broker_url(), stream.name());
  // Not read back: the wait ends at its longest, and says so.
  ASSERT_EQ(publish_one(publisher, {R"("a")", {}}, "own-a"), amqp::Confirmation::confirmed);
  EXPECT_EQ(publisher.answer_wait(), BroadcastPublisher::longest_read_back);  // one unread is no flood
  EXPECT_FALSE(testing::run_awaitable(publisher.read_back_within("own-a", std::chrono::milliseconds(100))));
  // Read back by the consumer's thread while the answer waits: it ends then.
  ASSERT_EQ(publish_one(publisher, {R"("b")", {}}, "own-b"), amqp::Confirmation::confirmed);
  std::thread consumer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    publisher.read_back("own-b");
  });
  EXPECT_TRUE(testing::run_awaitable(publisher.read_back_within("own-b", std::chrono::seconds(10))));
  consumer.join();
  // Read back before the answer waits for it.
  ASSERT_EQ(publish_one(publisher, {R"("c")", {}}, "own-c"), amqp::Confirmation::confirmed);
  publisher.read_back("own-c");
  EXPECT_TRUE(testing::run_awaitable(publisher.read_back_within("own-c", std::chrono::seconds(10))));
  EXPECT_EQ(publisher.unread(), 1u);  // own-a, until it is read back or forgotten
}

TEST(BroadcastPublisher, PacingNeverRefusesABroadcast) {
  // Nothing read back at all (a consumer that stopped): the next still goes, after the
  // longest pace.
  StreamOfTheTest stream;
  BroadcastPublisher publisher(broker_url(), stream.name());
  for (std::size_t i = 0; i <= BroadcastPublisher::max_unread; ++i) {
    ASSERT_EQ(publish_one(publisher, {R"("x")", {}}, "own-" + std::to_string(i)), amqp::Confirmation::confirmed) << i;
  }
}

TEST(BroadcastPublisher, ABrokerOutOfReachLeavesTheBroadcastUnconfirmed) {
  BroadcastPublisher publisher("amqp://guest:guest@127.0.0.1:1/%2f", "anything");
  EXPECT_EQ(publish_one(publisher, {R"("nowhere")", {}}), amqp::Confirmation::unconfirmed);
}

}  // namespace
}  // namespace tidewire::fleet
