#include "http/router.hpp"

#include <gtest/gtest.h>

namespace tidewire::http {
namespace {

namespace bh = boost::beast::http;

TEST(MatchRoute, FollowsTheTable) {
  struct Case {
    bh::verb method;
    std::string target;
    std::optional<Route> route;
    std::string parameter;
  };
  const Case cases[] = {
      {bh::verb::get, "/events", Route::events_catchup, ""},
      {bh::verb::get, "/events?catchup-period=5min", Route::events_catchup, ""},
      {bh::verb::get, "/request/Abc123", Route::request, "Abc123"},
      {bh::verb::get, "/request/a%20b%2Fc", Route::request, "a b/c"},
      {bh::verb::get, "/request/%zz", Route::request, "%zz"},
      {bh::verb::get, "/users/U1?x", Route::deposit_events, "U1"},
      {bh::verb::post, "/broadcast", Route::broadcast, ""},
      {bh::verb::get, "/health", Route::health_check, ""},
      {bh::verb::get, "/request/%ff", std::nullopt, ""},
      {bh::verb::get, "/request/", std::nullopt, ""},
      {bh::verb::get, "/request/a/", std::nullopt, ""},
      {bh::verb::get, "/users", std::nullopt, ""},
      {bh::verb::get, "/events/", std::nullopt, ""},
      {bh::verb::get, "/", std::nullopt, ""},
      {bh::verb::post, "/health", std::nullopt, ""},
      {bh::verb::get, "/broadcast", std::nullopt, ""},
      {bh::verb::head, "/health", std::nullopt, ""},
      {bh::verb::get, "//health", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto match = match_route(c.method, c.target);
    ASSERT_EQ(match.has_value(), c.route.has_value()) << c.target;
    if (match) {
      EXPECT_EQ(match->route, *c.route) << c.target;
      EXPECT_EQ(match->parameter, c.parameter) << c.target;
    }
  }
  EXPECT_EQ(match_route(bh::verb::get, "/events?catchup-period=1min")->query, "catchup-period=1min");
}

}  // namespace
}  // namespace tidewire::http
