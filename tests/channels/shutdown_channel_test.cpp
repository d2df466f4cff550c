/*
 * Checks that a shutdown signal runs a listener at most once: while it is registered, or at
 * registration if the signal came earlier.
 */
#include <gtest/gtest.h>

#include "channels/shutdown_channel.hpp"

namespace tidewire {
namespace {

TEST(ShutdownChannel, ListenersHearASignalOnceWhileTheyListen) {
  auto channel = std::make_shared<ShutdownChannel>();
  ShutdownChannel::Subscription subscription = ShutdownChannel::subscribe(channel);
  int heard = 0, gone = 0;
  {
    auto listening = subscription.listen([&] { ++heard; });
    auto short_lived = std::make_unique<ShutdownChannel::Subscription::Listening>(subscription.listen([&] { ++gone; }));
    // Ending this registration before the send is what keeps gone at 0.
    short_lived.reset();
    EXPECT_EQ(heard, 0);
    channel->send();
    EXPECT_EQ(heard, 1);
    EXPECT_TRUE(subscription.signalled());
  }
  EXPECT_EQ(gone, 0);
  // The block's end dropped listening, so heard stays at 1.
  channel->send();
  EXPECT_EQ(heard, 1);
  // A listener that comes after the signal hears it at once.
  auto late = subscription.listen([&] { ++heard; });
  EXPECT_EQ(heard, 2);
}

}  // namespace
}  // namespace tidewire
