// Publishing broadcasts to a stream of the test broker, and reading them back.

#include "fleet/broadcast_publisher.hpp"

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

amqp::Confirmation publish_one(BroadcastPublisher& publisher, amqp::Publication publication) {
  return testing::run_awaitable(publisher.publish(std::move(publication)));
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
}

TEST(BroadcastPublisher, ABrokerOutOfReachLeavesTheBroadcastUnconfirmed) {
  BroadcastPublisher publisher("amqp://guest:guest@127.0.0.1:1/%2f", "anything");
  EXPECT_EQ(publish_one(publisher, {R"("nowhere")", {}}), amqp::Confirmation::unconfirmed);
}

}  // namespace
}  // namespace tidewire::fleet
