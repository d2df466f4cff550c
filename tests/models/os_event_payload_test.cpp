#include "models/os_event_payload.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "common/helpers/sha256_hex.hpp"
#include "common/helpers/wall_clock.hpp"
#include "common/json/json_writer.hpp"
#include "models/camel_case_keys.hpp"

namespace tidewire {
namespace {

TEST(MongodbOsEventPayload, CreateStampsIdAndTime) {
  const std::int64_t before = current_time_ms();
  auto first = MongodbOsEventPayload::create(boost::json::parse(R"({"k":1})"), "source-1");
  auto second = MongodbOsEventPayload::create(boost::json::value(nullptr), "source-1");
  const std::int64_t after = current_time_ms();
  EXPECT_EQ(first.event_message_id, sha256_hex("source-1"));
  EXPECT_EQ(first.event_message_id.size(), 64u);
  EXPECT_EQ(first.event_message_id, second.event_message_id);
  EXPECT_GE(first.event_created_at_ms, before);
  EXPECT_LE(second.event_created_at_ms, after);
  EXPECT_GT(first.event_created_at_ms, 1'600'000'000'000);  // milliseconds, not seconds
}

TEST(MongodbOsEventPayload, ResponseIsAnIndependentCopy) {
  auto document = MongodbOsEventPayload::create(
      boost::json::parse(R"({"request_account_address":"A","nested_list":[{"span_id":"s"}]})"), "x");
  OsEventPayload item = document.to_os_event_paylload_response();
  EXPECT_EQ(json::to_json_text(item.payload), json::to_json_text(document.payload));
  rename_keys_to_camel_case(item.payload);
  EXPECT_EQ(json::to_json_text(item.payload),
            R"({"requestAccountAddress":"A","nestedList":[{"spanId":"s"}]})");
  EXPECT_EQ(json::to_json_text(document.payload),
            R"({"request_account_address":"A","nested_list":[{"span_id":"s"}]})");
}

TEST(OsEventPayload, SerialisesCompactlyWithKeysInOrder) {
  OsEventPayload item{"ab\"c", -12, boost::json::parse(R"({"z":1.5,"a":[true,"é"]})")};
  EXPECT_EQ(item.to_json_text(),
            R"({"eventMessageId":"ab\"c","eventCreatedAtMs":-12,"payload":{"z":1.5,"a":[true,"é"]}})");
  OsEventPayload scalar{"id", 1, boost::json::value("text")};
  EXPECT_EQ(scalar.to_json_text(), R"({"eventMessageId":"id","eventCreatedAtMs":1,"payload":"text"})");
}

}  // namespace
}  // namespace tidewire
