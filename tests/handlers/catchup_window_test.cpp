#include "handlers/events_catchup_handler.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tidewire {
namespace {

using namespace std::chrono_literals;

TEST(CatchupWindow, FollowsTheTable) {
  struct Case {
    std::optional<std::string> period;
    std::optional<std::chrono::seconds> window;
  };
  const Case cases[] = {{std::nullopt, std::nullopt}, {"5min", 300s}, {"10min", 600s},
                        {"1min", 60s},  {"15min", 60s}, {"5MIN", 60s}, {"", 60s}};
  for (const Case& c : cases) EXPECT_EQ(handlers::catchup_window(c.period), c.window) << c.period.value_or("-");
}

}  // namespace
}  // namespace tidewire
