#include "models/sse_notification.hpp"

#include <gtest/gtest.h>

#include "models/otel_event_view.hpp"

namespace tidewire {
namespace {

GenericOtelEventPayload payload(EventPayloadPublishingSource source) {
  auto event = parse_checkpoint_event(
      R"({"event_payload_publishing_source":")" + std::string(wire_form(source)) +
      R"(","span_id":"span-7","parent_span_id":null,"started_at_ms":1700000000000,)"
      R"("ended_at_ms":1700000000250,"name":"Craft swap transaction","error":"tab\there \"q\" é",)"
      R"("is_trace_terminating":true,"attributes":{"z":1,"a":[true,null]}})");
  EXPECT_TRUE(event) << event.error().message;
  return *event;
}

TEST(NotificationMessage, GoldenJson) {
  MinimalIntentEngineEventAttributes attributes{"ReqAcc", EventIntent::Withdrawal, "base-planner-service",
                                                4294967295u, std::nullopt, "0xext", 42161};
  auto message = NotificationMessage::from_intent_engine_event_payload(
      payload(EventPayloadPublishingSource::IntentEngine), attributes);
  EXPECT_EQ(message.to_json_text(),
            R"({"request_account_address":"ReqAcc","span_id":"span-7","parent_span_id":null,)"
            R"("started_at_ms":1700000000000,"ended_at_ms":1700000000250,"name":"Craft swap transaction",)"
            R"("error":"tab\there \"q\" é","done_by":"base-planner-service","employee_id":4294967295,)"
            R"("zephyx_tx_hash":null,"external_chain_tx_hash":"0xext","external_chain_id":42161,)"
            R"("intent":"withdrawal","is_trace_terminating":true})");
}

chain::DepositRequestAccount account(std::string_view hash, std::uint8_t amount_fill) {
  std::array<std::uint8_t, 504> bytes{};
  for (std::size_t i = 8; i < 40; ++i) bytes[i] = 0xff;
  bytes[71] = 1;  // mint: 31 zero bytes then 1
  for (std::size_t i = 72; i < 104; ++i) bytes[i] = amount_fill;
  bytes[232] = 1;
  std::copy(hash.begin(), hash.end(), bytes.begin() + 240);
  return chain::DepositRequestAccount(bytes);
}

TEST(DepositMessage, GoldenJsonFromADepositRequestAccount) {
  auto message = DepositMessage::from_zephyx_program_indexer_event_payload(
      payload(EventPayloadPublishingSource::ZephyxProgramIndexer), account("0xhash", 0));
  EXPECT_EQ(message.to_json_text(),
            R"({"span_id":"span-7","parent_span_id":null,"started_at_ms":1700000000000,)"
            R"("ended_at_ms":1700000000250,"name":"Deposit completed","error":"tab\there \"q\" é",)"
            R"("done_by":"zephyx-program-tracker","employee_id":3,)"
            R"("zephyx_account_address":"JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG",)"
            R"("external_chain_deposit_tx_hash":"0xhash","external_chain_id":1,"external_mint_address":null,)"
            R"("zephyx_mint_address":"11111111111111111111111111111112","amount":"0"})");
}

TEST(DepositMessage, AccountFieldsRenderAsText) {
  struct Case {
    std::string hash;
    std::uint8_t amount_fill;
    std::string expected_hash;
    std::string expected_amount;
  };
  const Case cases[] = {
      {"abcd", 0xff, "abcd", "115792089237316195423570985008687907853269984665640564039457584007913129639935"},
      {std::string("a\0b\0\0c", 6), 0, "abc", "0"},
      {"\xff\xfe", 0, "", "0"},  // not UTF-8: empty hash, the message is still built
  };
  for (const Case& c : cases) {
    auto message = DepositMessage::from_zephyx_program_indexer_event_payload(
        payload(EventPayloadPublishingSource::ZephyxProgramIndexer), account(c.hash, c.amount_fill));
    EXPECT_EQ(message.external_chain_deposit_tx_hash, c.expected_hash);
    EXPECT_EQ(message.amount, c.expected_amount);
  }
}

TEST(DepositMessage, GoldenJsonFromADepositTrackerEvent) {
  DepositIndexerEventAttributes attributes{"0xtx", 8453, "deposit-tracker-service", 9, "UserAddr",
                                           "MintAddr", "0xdeposit", "0xtoken", "0001"};
  auto message = DepositMessage::from_deposit_indexer_event_payload(
      payload(EventPayloadPublishingSource::DepositIndexer), attributes);
  EXPECT_EQ(message.to_json_text(),
            R"({"span_id":"span-7","parent_span_id":null,"started_at_ms":1700000000000,)"
            R"("ended_at_ms":1700000000250,"name":"Craft swap transaction","error":"tab\there \"q\" é",)"
            R"("done_by":"deposit-tracker-service","employee_id":9,"zephyx_account_address":"UserAddr",)"
            R"("external_chain_deposit_tx_hash":"0xtx","external_chain_id":8453,)"
            R"("external_mint_address":"0xtoken","zephyx_mint_address":"MintAddr","amount":"0001"})");
}

TEST(OtelEventView, GoldenJsonWithAndWithoutAttributes) {
  auto event = payload(EventPayloadPublishingSource::DepositIndexer);
  auto view = OtelEventView::from_payload(event);
  EXPECT_EQ(view.to_json_text(), R"({"source":"DepositIndexer","attributes":{"z":1,"a":[true,null]}})");
  event.attributes.reset();
  event.event_payload_publishing_source = EventPayloadPublishingSource::IntentEngine;
  EXPECT_EQ(OtelEventView::from_payload(event).to_json_text(),
            R"({"source":"IntentEngine","attributes":null})");
  // The view holds its own copy.
  EXPECT_TRUE(view.attributes);
}

}  // namespace
}  // namespace tidewire
