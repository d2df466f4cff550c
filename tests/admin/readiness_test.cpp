#include "admin/readiness.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "service/build_info.hpp"

namespace tidewire::admin {
namespace {

TEST(Readiness, NeedsTheBrokerAndAStoreAnswerOfTheLastTenSeconds) {
  struct Case {
    bool broker;
    std::int64_t answered_ms_ago;  // -1: never answered
    bool ready;
    const char* missing;
    bool login_refused = false;
    bool stopping = false;
  };
  const Case cases[] = {
      {true, 0, true, R"("missing":[])"},
      {true, 10'000, true, R"("missing":[])"},
      {true, 10'001, false, R"("missing":["store"])"},
      {false, 2'000, false, R"("missing":["broker"])"},
      {false, -1, false, R"("missing":["broker","store"])"},
      {true, -1, false, R"("missing":["store"])"},
      // Pings answered, but the consumer's inserts are refused their login.
      {true, 0, false, R"("missing":["store"])", true},
      // A stop has begun.
      {true, 0, false, R"("missing":["stopping"])", false, true},
      {false, 0, false, R"("missing":["broker","stopping"])", false, true},
  };
  const std::int64_t now = 1'000'000;
  for (const Case& c : cases) {
    ServiceStatus status;
    status.broker_connected = c.broker;
    if (c.answered_ms_ago >= 0) status.store_answered_ms = now - c.answered_ms_ago;
    status.store_login_refused = c.login_refused;
    status.stopping = c.stopping;
    const Readiness readiness = readiness_of(status, now);
    EXPECT_EQ(readiness.ready, c.ready) << readiness.json;
    EXPECT_NE(readiness.json.find(c.missing), std::string::npos) << readiness.json;
    const boost::json::value answered = boost::json::parse(readiness.json).at("store_answered_seconds_ago");
    if (c.answered_ms_ago < 0) {
      EXPECT_TRUE(answered.is_null()) << readiness.json;
    } else {
      ASSERT_TRUE(answered.is_double()) << readiness.json;
      EXPECT_DOUBLE_EQ(answered.as_double(), static_cast<double>(c.answered_ms_ago) / 1000.0) << readiness.json;
    }
    // The build it is, for a rollout to tell the instances apart.
    const boost::json::value body = boost::json::parse(readiness.json);
    EXPECT_EQ(body.at("version").as_string(), build_version()) << readiness.json;
    EXPECT_EQ(body.at("commit").as_string(), build_commit()) << readiness.json;
  }
}

}  // namespace
}  // namespace tidewire::admin
