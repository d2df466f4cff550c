#include "metrics/client_counts.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log_targets.hpp"
#include "common/logging.hpp"

namespace tidewire {
namespace {

using Keyed = StreamKind;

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

/// Keeps each record's message in the order the records reached it, and takes a moment
/// over each, so that lines written outside the counts' lock would overtake each other.
class SlowRecordingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> messages;

 protected:
  void sink_it_(const spdlog::details::log_msg& record) override {
    messages.emplace_back(record.payload.data(), record.payload.size());
    std::this_thread::yield();
  }
  void flush_() override {}
};

std::vector<std::string> closing_lines_from_threads(Keyed kind, std::string_view target, bool all_events) {
  ClientCounts counts;
  constexpr int threads = 6;
  constexpr int closes_each = 150;
  for (int i = 0; i < threads * closes_each; ++i) {
    if (all_events) counts.all_events_opened(); else counts.stream_opened(kind, "shared-key");
  }
  logging::install_logging(logging::LogFilter::parse("info"), false);
  auto logger = logging::logger_for(target);
  auto sink = std::make_shared<SlowRecordingSink>();
  logger->sinks().push_back(sink);
  std::vector<std::thread> closers;
  for (int t = 0; t < threads; ++t) {
    closers.emplace_back([&] {
      for (int i = 0; i < closes_each; ++i) {
        if (all_events) counts.all_events_closed(); else counts.stream_closed(kind, "shared-key");
      }
    });
  }
  for (auto& closer : closers) closer.join();
  auto& sinks = logger->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
  logging::install_logging(logging::LogFilter::parse(""), false);
  return sink->messages;
}

TEST(ClientCounts, LinesOfStreamsClosingAtOnceCountDownInOrder) {
  struct Case {
    Keyed kind;
    std::string_view target;
    bool all_events;
    std::string_view prefix;
  };
  const Case cases[] = {
      {Keyed::request, log_targets::request_subscription_stream, false,
       "SSE client disconnected from stream: shared-key. Remaining clients: "},
      {Keyed::deposit, log_targets::deposit_subscription_stream, false,
       "SSE client disconnected from stream: shared-key. Remaining clients: "},
      {Keyed::request, log_targets::catchup_events_stream, true, "SSE catchup client disconnected. All events clients: "},
  };
  for (const Case& c : cases) {
    const auto lines = closing_lines_from_threads(c.kind, c.target, c.all_events);
    ASSERT_EQ(lines.size(), 900u) << c.prefix;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      ASSERT_EQ(lines[i], std::string(c.prefix) + std::to_string(899 - i)) << "line " << i;
    }
  }
}

}  // namespace
}  // namespace tidewire
