#include "http/query_string.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tidewire {
namespace {

TEST(QueryString, FindsOneFormDecodedValueAndRefusesRepeats) {
  struct Case {
    std::string query;
    std::optional<std::string> value;
    bool error;
  };
  const Case cases[] = {
      {"", std::nullopt, false},
      {"catchup-period=5min", "5min", false},
      {"x=1&catchup-period=10min&y", "10min", false},
      {"catchup-period=", "", false},
      {"catchup-period", "", false},
      {"catchup-period=a+b%20c", "a b c", false},
      {"catchup%2Dperiod=5min", "5min", false},
      {"catchup-period=%FF", "\xEF\xBF\xBD", false},
      {"catchup-period=1&catchup-period=1", std::nullopt, true},
  };
  for (const Case& c : cases) {
    auto value = http::single_query_value(c.query, "catchup-period");
    ASSERT_EQ(!value, c.error) << c.query;
    if (value) {
      EXPECT_EQ(*value, c.value) << c.query;
    } else {
      EXPECT_EQ(value.error().message, "duplicate field `catchup-period`");
    }
  }
}

}  // namespace
}  // namespace tidewire
