#include "common/json/json_writer.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace tidewire::json {
namespace {

TEST(AppendJsonDouble, WritesTheShortestRoundTripForm) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      {1.0, "1.0"},         {1.5, "1.5"},          {-0.25, "-0.25"},
      {0.1, "0.1"},         {100.0, "100.0"},      {0.001234, "0.001234"},
      {0.0001, "0.0001"},   {0.00001, "0.00001"},  {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},                {1e16, "1e16"},
      {1.25e20, "1.25e20"}, {0.0, "0.0"},          {-0.0, "-0.0"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_json_double(out, c.value);
    EXPECT_EQ(out, c.text) << c.value;
  }
}

TEST(AppendJsonString, EscapesOnlyWhatJsonRequires) {
  static constexpr char raw[] = "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\0é€😀";
  std::string out;
  append_json_string(out, std::string_view(raw, sizeof raw - 1));
  EXPECT_EQ(out, std::string("\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\u0000é€😀\""));
}

TEST(ToJsonText, IsCompactAndKeepsKeyOrder) {
  auto value = boost::json::parse(R"({ "z": [1, -2, 18446744073709551615, 2.5e0],
                                       "a": {"y": null, "x": false}, "m": "t" })");
  EXPECT_EQ(to_json_text(value), R"({"z":[1,-2,18446744073709551615,2.5],"a":{"y":null,"x":false},"m":"t"})");
}

}  // namespace
}  // namespace tidewire::json
