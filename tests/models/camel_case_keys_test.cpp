#include "models/camel_case_keys.hpp"

#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "common/json/json_writer.hpp"

namespace tidewire {
namespace {

TEST(ToLowerCamelCase, SplitsWordsAndJoinsThem) {
  struct Case {
    std::string key;
    std::string expected;
  };
  const Case cases[] = {
      {"event_message_id", "eventMessageId"},
      {"event_created_at_ms", "eventCreatedAtMs"},
      {"eventMessageId", "eventMessageId"},
      {"EventName", "eventName"},
      {"XML_parser_id", "xmlParserId"},
      {"XMLParser", "xmlParser"},
      {"ABC", "abc"},
      {"__trace__id__", "traceId"},
      {"tx-hash v2", "txHashV2"},
      {"abc_2nd", "abc2nd"},
      {"page2Size", "page2Size"},
      {"_", ""},
      {"-_ .", ""},
      {"", ""},
      {"a_bC", "aBC"},
      {"aBC", "aBc"},
      {"already", "already"},
      {"HTTPServer2Go", "httpServer2Go"},
      {"a.b$c", "aBC"},
      // Beyond ASCII: Unicode letters, digits, separators and full case mapping.
      {"straße_id", "straßeId"},
      {"key_ßtraße", "keySStraße"},
      {"ΣΑΣ_x", "σαςX"},
      {"id_ΟΔΟΣ", "idΟδος"},
      {"ΟΔΟΣ_ΣΑ", "οδοςΣα"},
      {"имя_пользователя", "имяПользователя"},
      {"日本_語", "日本語"},
      {"page٣Size", "page٣Size"},
      {"a\u00A0b", "aB"},
      {"İstanbul_x", "i\u0307stanbulX"},
      {"ÉTÉ_été", "étéÉté"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_lower_camel_case(c.key), c.expected) << c.key;
}

std::string renamed(std::string_view text) {
  boost::json::value value = boost::json::parse(text);
  rename_keys_to_camel_case(value);
  return json::to_json_text(value);
}

TEST(RenameKeysToCamelCase, RenamesAtEveryDepthAndKeepsOrder) {
  EXPECT_EQ(renamed(R"({"outer_key":[{"inner_one":1,"InnerTwo":{"x_y":["keep_me"]}},2],"b_c":null})"),
            R"({"outerKey":[{"innerOne":1,"innerTwo":{"xY":["keep_me"]}},2],"bC":null})");
}

TEST(RenameKeysToCamelCase, LeavesScalarsUnchanged) {
  for (std::string_view scalar : {R"("snake_case_text")", "12", "true", "null", "1.5"}) {
    EXPECT_EQ(renamed(scalar), json::to_json_text(boost::json::parse(scalar)));
  }
}

TEST(RenameKeysToCamelCase, CollapsedKeysKeepTheFirstPositionAndTheLastValue) {
  EXPECT_EQ(renamed(R"({"user_id":1,"other":0,"userId":2})"), R"({"userId":2,"other":0})");
  EXPECT_EQ(renamed(R"({"userId":1,"other":0,"user_id":2})"), R"({"userId":2,"other":0})");
  EXPECT_EQ(renamed(R"({"_":1,"__":2})"), R"({"":2})");
}

TEST(RenameKeysToCamelCase, IsNotAlwaysIdempotent) {
  EXPECT_EQ(renamed(R"({"a_bC":1})"), R"({"aBC":1})");
  EXPECT_EQ(renamed(renamed(R"({"a_bC":1})")), R"({"aBc":1})");
  EXPECT_EQ(renamed(renamed(R"({"ab_cd_ef":1})")), R"({"abCdEf":1})");
}

}  // namespace
}  // namespace tidewire
