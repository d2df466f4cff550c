#include "admin/readiness.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace tidewire::admin {
namespace {

/// The version the project's CMakeLists.txt gives, read from the checkout.
std::string version_of_checkout() {
  std::ifstream file(std::string(TIDEWIRE_SOURCE_DIR) + "/CMakeLists.txt");
  std::stringstream text;
  text << file.rdbuf();
  const std::string contents = text.str();
  constexpr std::string_view opening = "project(tidewire VERSION ";
  const auto at = contents.find(opening);
  if (at == std::string::npos) return "not found";
  const auto from = at + opening.size();
  return contents.substr(from, contents.find_first_of(" )", from) - from);
}

/// The 12 hex digits of a commit name "<12 hex>" or "<12 hex>-dirty"; empty otherwise.
std::string commit_digits(const std::string& commit) {
  const std::string digits = commit.substr(0, 12);
  const bool hex = digits.size() == 12 && digits.find_first_not_of("0123456789abcdef") == std::string::npos;
  const std::string rest = commit.substr(digits.size());
  return hex && (rest.empty() || rest == "-dirty") ? digits : "";
}

/// Whether the checkout's git history holds a commit of that name (false outside one).
bool checkout_has_commit(const std::string& hex) {
  const std::string command =
      "git -C '" + std::string(TIDEWIRE_SOURCE_DIR) + "' cat-file -e '" + hex + "^{commit}' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

TEST(Readiness, NeedsTheBrokerAndAStoreAnswerOfTheLastTenSeconds) {
  struct Case {
    bool broker;
    std::int64_t answered_ms_ago;  // -1: never answered
    bool ready;
    const char* missing;
    bool login_refused = false;
    bool stopping = false;
    bool catching_up = false;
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
      // A process of a fleet that has not yet read the stream to where it ended at start.
      {true, 0, false, R"("missing":["catching-up"])", false, false, true},
      {true, 0, false, R"("missing":["stopping","catching-up"])", false, true, true},
  };
  const std::int64_t now = 1'000'000;
  for (const Case& c : cases) {
    ServiceStatus status;
    status.broker_connected = c.broker;
    if (c.answered_ms_ago >= 0) status.store_answered_ms = now - c.answered_ms_ago;
    status.store_login_refused = c.login_refused;
    status.stopping = c.stopping;
    status.catching_up = c.catching_up;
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
    EXPECT_EQ(body.at("version").as_string(), version_of_checkout()) << readiness.json;
    const std::string commit(body.at("commit").as_string());
    if (commit != "unknown") {
      const std::string digits = commit_digits(commit);
      ASSERT_FALSE(digits.empty()) << readiness.json;
      EXPECT_TRUE(checkout_has_commit(digits)) << readiness.json;
    }
  }
}

}  // namespace
}  // namespace tidewire::admin
