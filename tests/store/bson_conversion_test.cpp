#include "store/bson_conversion.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "common/json/json_writer.hpp"

namespace tidewire {
namespace {

std::string round_trip(std::string_view json_text) {
  BsonDocument document;
  Result<void> appended = append_json_to_bson(document.get(), "v", boost::json::parse(json_text));
  EXPECT_TRUE(appended) << (appended ? "" : appended.error().message);
  bson_iter_t iter;
  EXPECT_TRUE(bson_iter_init_find(&iter, document.get(), "v"));
  Result<boost::json::value> back = json_from_bson_element(&iter);
  EXPECT_TRUE(back);
  return json::to_json_text(*back);
}

TEST(BsonConversion, RoundTripsJsonValuesKeepingKeyOrder) {
  for (std::string_view text :
       {R"({"z":1,"a":{"y":[1,2.5,"s",null,true,{}],"x":[]},"m":-9223372036854775808})",
        R"([9223372036854775807,1e-7,0.0,"a\u0000b"])", R"("text")", "null", "false"}) {
    EXPECT_EQ(round_trip(text), json::to_json_text(boost::json::parse(text))) << text;
  }
}

TEST(BsonConversion, IntegersBecome64BitAndFractionsDoubles) {
  BsonDocument document;
  ASSERT_TRUE(append_json_to_bson(document.get(), "v", boost::json::parse(R"([1, 1.0, 1e2])")));
  bson_iter_t iter, element;
  ASSERT_TRUE(bson_iter_init_find(&iter, document.get(), "v"));
  ASSERT_TRUE(bson_iter_recurse(&iter, &element));
  const bson_type_t expected[] = {BSON_TYPE_INT64, BSON_TYPE_DOUBLE, BSON_TYPE_DOUBLE};
  for (bson_type_t type : expected) {
    ASSERT_TRUE(bson_iter_next(&element));
    EXPECT_EQ(bson_iter_type(&element), type);
  }
}

TEST(BsonConversion, RefusesWhatBsonCannotHold) {
  BsonDocument document;
  auto too_big = append_json_to_bson(document.get(), "v",
                                     boost::json::parse(R"({"amount":9223372036854775808})"));
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error().message.find("9223372036854775808"), std::string::npos);
  auto nul_key = append_json_to_bson(document.get(), "v",
                                     boost::json::parse(R"({"a\u0000b":1})"));
  EXPECT_FALSE(nul_key);

  MongodbOsEventPayload event{"id", 1, boost::json::parse(R"([18446744073709551615])")};
  EXPECT_FALSE(event_document_to_bson(event));
}

TEST(BsonConversion, EventDocumentsKeepTheirFieldOrderAndReadBack) {
  MongodbOsEventPayload event{std::string(64, 'a'), 1700000000123,
                              boost::json::parse(R"({"span_id":"s","n":[1]})")};
  auto bson = event_document_to_bson(event);
  ASSERT_TRUE(bson);
  char* text = bson_as_canonical_extended_json(bson->get(), nullptr);
  EXPECT_EQ(std::string(text),
            R"({ "event_message_id" : ")" + std::string(64, 'a') +
                R"(", "event_created_at_ms" : { "$numberLong" : "1700000000123" }, )"
                R"("payload" : { "span_id" : "s", "n" : [ { "$numberLong" : "1" } ] } })");
  bson_free(text);
  auto back = event_document_from_bson(bson->get());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->event_message_id, event.event_message_id);
  EXPECT_EQ(back->event_created_at_ms, event.event_created_at_ms);
  EXPECT_EQ(json::to_json_text(back->payload), R"({"span_id":"s","n":[1]})");
}

BsonDocument from_json(std::string_view extended_json) {
  bson_error_t error;
  bson_t* parsed = bson_new_from_json(reinterpret_cast<const uint8_t*>(extended_json.data()),
                                      static_cast<ssize_t>(extended_json.size()), &error);
  EXPECT_NE(parsed, nullptr) << error.message;
  BsonDocument document;
  bson_concat(document.get(), parsed);
  bson_destroy(parsed);
  return document;
}

TEST(BsonConversion, ReadingStoredDocuments) {
  struct Case {
    std::string stored;
    std::string expected;  // payload as JSON, or the start of the error
  };
  const Case cases[] = {
      {R"({"_id":{"$oid":"65a1b2c3d4e5f60718293a4b"},"event_message_id":"x","event_created_at_ms":{"$numberLong":"5"},"payload":{"a":1},"extra":true})",
       R"({"a":1})"},
      {R"({"event_message_id":"x","event_created_at_ms":5,"payload":{"when":{"$date":{"$numberLong":"0"}}}})",
       R"({"when":{"$date":"1970-01-01T00:00:00Z"}})"},
      {R"({"event_message_id":"x","payload":{}})", "missing field `event_created_at_ms`"},
      {R"({"event_message_id":"x","event_created_at_ms":5})", "missing field `payload`"},
      {R"({"event_message_id":1,"event_created_at_ms":5,"payload":{}})", "invalid type for field `event_message_id`"},
      {R"({"event_message_id":"x","event_created_at_ms":"5","payload":{}})", "invalid type for field `event_created_at_ms`"},
  };
  for (const Case& c : cases) {
    BsonDocument stored = from_json(c.stored);
    auto read = event_document_from_bson(stored.get());
    std::string got = read ? json::to_json_text(read->payload) : read.error().message;
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.stored;
  }
}

TEST(BsonConversion, ARepeatedFieldInAStoredDocumentFailsTheRead) {
  BsonDocument stored;
  BSON_APPEND_UTF8(stored.get(), "event_message_id", "x");
  BSON_APPEND_INT64(stored.get(), "event_created_at_ms", 1);
  BSON_APPEND_NULL(stored.get(), "payload");
  BSON_APPEND_INT64(stored.get(), "event_created_at_ms", 2);
  auto read = event_document_from_bson(stored.get());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "duplicate field `event_created_at_ms` in stored event document");
}

}  // namespace
}  // namespace tidewire
