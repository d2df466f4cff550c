#include "metrics/client_counts.hpp"

#include <gtest/gtest.h>

namespace tidewire {
namespace {

using Keyed = metrics::StreamKind;

TEST(ClientCounts, CountsPerKeyAndRemovesKeysAtZero) {
  ClientCounts counts;
  counts.stream_opened(Keyed::request, "A");
  counts.stream_opened(Keyed::request, "A");
  counts.stream_opened(Keyed::request, "B");
  counts.all_events_opened();
  auto health = counts.health();
  EXPECT_EQ(health.all_events, 1u);
  EXPECT_EQ(health.request_specific, 3u);
  EXPECT_EQ(health.deposit_specific, 0u);
  EXPECT_EQ(counts.stream_closed(Keyed::request, "A"), 1u);
  EXPECT_EQ(counts.count_of(Keyed::request, "A"), 1u);
  EXPECT_EQ(counts.stream_closed(Keyed::request, "A"), 0u);
  EXPECT_EQ(counts.count_of(Keyed::request, "A"), 0u);
  EXPECT_EQ(counts.for_broadcast().request_specific, 1u);
}

TEST(ClientCounts, NeverGoesBelowZero) {
  ClientCounts counts;
  EXPECT_EQ(counts.stream_closed(Keyed::deposit, "absent"), 0u);
  EXPECT_EQ(counts.health().deposit_specific, 0u);
  counts.all_events_closed();
  EXPECT_EQ(counts.health().all_events, 0u);
  counts.stream_opened(Keyed::deposit, "a");
  EXPECT_EQ(counts.count_of(Keyed::request, "a"), 0u);  // kinds are separate
  EXPECT_EQ(counts.health().deposit_specific, 1u);
}

TEST(ClientCounts, TotalsFollowEveryOpenAndClose) {
  ClientCounts counts;
  for (int i = 0; i < 1000; ++i) counts.stream_opened(Keyed::request, "key-" + std::to_string(i % 100));
  for (int i = 0; i < 10; ++i) counts.stream_opened(Keyed::deposit, "user");
  for (int i = 0; i < 250; ++i) counts.stream_closed(Keyed::request, "key-" + std::to_string(i % 100));
  counts.stream_closed(Keyed::request, "never-opened");  // changes nothing
  counts.stream_closed(Keyed::deposit, "user");
  EXPECT_EQ(counts.health().request_specific, 750u);
  EXPECT_EQ(counts.health().deposit_specific, 9u);
  EXPECT_EQ(counts.for_broadcast().request_specific, 750u);
  EXPECT_EQ(counts.count_of(Keyed::request, "key-7"), 7u);
  EXPECT_EQ(counts.count_of(Keyed::request, "key-70"), 8u);
}

}  // namespace
}  // namespace tidewire
