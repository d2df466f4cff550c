#include <gtest/gtest.h>

#include "handlers/broadcast_handler.hpp"
#include "handlers/health_check_handler.hpp"

namespace tidewire::handlers {
namespace {

TEST(HealthReport, SumsTheCountsInItsKeyOrder) {
  ClientCounts counts;
  counts.all_events_opened();
  counts.stream_opened(StreamKind::request, "A");
  counts.stream_opened(StreamKind::request, "A");
  counts.stream_opened(StreamKind::request, "B");
  EXPECT_EQ(health_report(counts, 1700000000),
            R"({"status":"OK","timestamp":1700000000,"connections":{"all_events":1,"request_specific":3,"deposit_specific":0,"total":4}})");
}

TEST(BearerToken, MatchesOnlyTheExactToken) {
  struct Case {
    std::string header;
    bool matches;
  };
  const Case cases[] = {
      {"Bearer s3cret", true},   {"bearer s3cret", true}, {" Bearer  s3cret ", true},
      {"Bearer s3cret2", false}, {"Bearer s3cre", false}, {"Basic s3cret", false},
      {"s3cret", false},         {"", false},             {"Bearer ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(bearer_token_matches(c.header, "s3cret"), c.matches) << c.header;
}

TEST(JsonContentType, AcceptsJsonMediaTypes) {
  for (std::string type : {"application/json", "Application/JSON", "application/json; charset=utf-8",
                           "application/problem+json"}) {
    EXPECT_TRUE(is_json_content_type(type)) << type;
  }
  for (std::string type : {"", "text/plain", "application/jsonx", "text/json", "application/+json"}) {
    EXPECT_FALSE(is_json_content_type(type)) << type;
  }
}

}  // namespace
}  // namespace tidewire::handlers
