/*
 * Exercises the reading of one checkpoint event in its two steps. The first parses the event's own
 * fields and keeps the attributes as a plain JSON value; the second, parse_event_attributes, reads
 * that value as the type asked for, so an event can parse while its attributes are refused. Most
 * cases start from one complete event text and swap a single fragment, which ties a refusal to
 * that one change. The remaining tests pin the enum texts and numbers and the independence of
 * copies.
 */
#include "common/shared_structs/checkpoint_event.hpp"

#include <string>

#include <gtest/gtest.h>

#include "common/json/json_writer.hpp"

namespace tidewire {
namespace {

// Serves as the value inside event_with, as the fragment other tests replace whole, and as the
// expected output of the JSON writer. It therefore has to stay compact and in this key order: an
// added space would break the comparison in ParsesAFullEvent.
const std::string intent_attributes =
    R"({"request_account_address":"Req1","intent":"Swap","done_by":"base-planner-service",)"
    R"("employee_id":7,"zephyx_tx_hash":null,"external_chain_tx_hash":"0xabc","external_chain_id":8453})";

// Swaps the first occurrence of replace_from; an empty one leaves the event whole, and an empty
// replace_to cuts the fragment out. The fragment must occur in the text, because find would
// otherwise give npos and replace would throw std::out_of_range.
std::string event_with(std::string_view replace_from = {}, std::string_view replace_to = {}) {
  std::string text =
      R"({"event_payload_publishing_source":"IntentEngine","span_id":"span-1","parent_span_id":"p",)"
      R"("started_at_ms":1700000000000,"ended_at_ms":1700000000500,"name":"Swap Requested",)"
      R"("error":null,"is_trace_terminating":false,"attributes":)" + intent_attributes + "}";
  if (!replace_from.empty()) text.replace(text.find(replace_from), replace_from.size(), replace_to);
  return text;
}

TEST(CheckpointEvent, ParsesAFullEvent) {
  // Whitespace on both sides, line breaks included, is not counted as text around the value.
  auto event = parse_checkpoint_event(" \n" + event_with() + "\r\n\t");
  ASSERT_TRUE(event) << event.error().message;
  EXPECT_EQ(event->event_payload_publishing_source, EventPayloadPublishingSource::IntentEngine);
  EXPECT_EQ(event->span_id, "span-1");
  EXPECT_EQ(event->parent_span_id, "p");
  EXPECT_EQ(event->started_at_ms, 1700000000000);
  EXPECT_EQ(event->ended_at_ms, 1700000000500);
  EXPECT_EQ(event->name, "Swap Requested");
  EXPECT_FALSE(event->error);
  EXPECT_FALSE(event->is_trace_terminating);
  ASSERT_TRUE(event->attributes);
  // The attributes value is held whole, in its key order.
  EXPECT_EQ(json::to_json_text(*event->attributes), intent_attributes);
}

// An unknown key is skipped, and parent_span_id may be null or absent, but span_id and name may
// not be null and a repeated key is refused. Times are signed 64-bit integers without fraction or
// exponent: -5 passes, while 9223372036854775808 is 2^63, one past the largest. The source is
// matched with its case, either as a bare name or as an object with that name as its key and null
// as its value.
TEST(CheckpointEvent, AcceptsAndRefusesValuesAsDeclared) {
  struct Case {
    std::string from, to;
    bool accepted;
  };
  const Case cases[] = {
      {R"("span_id":"span-1",)", R"("span_id":"span-1","extra":{"any":[1]},)", true},
      {R"("parent_span_id":"p")", R"("parent_span_id":null)", true},
      {R"("parent_span_id":"p",)", "", true},
      {R"("error":null)", R"("error":"boom")", true},
      {R"("span_id":"span-1")", R"("span_id":null)", false},
      {R"("name":"Swap Requested")", R"("name":null)", false},
      {"1700000000000", "-5", true},
      {"1700000000000", "1.5", false},
      {"1700000000000", "\"17\"", false},
      {"1700000000000", "9223372036854775808", false},
      {"1700000000000", "1e3", false},
      {R"("is_trace_terminating":false)", R"("is_trace_terminating":1)", false},
      {R"("is_trace_terminating":false,)", "", false},
      {R"("IntentEngine")", R"("ZephyxProgramIndexer")", true},
      {R"("IntentEngine")", R"({"DepositIndexer":null})", true},
      {R"("IntentEngine")", R"("intentengine")", false},
      {R"("event_payload_publishing_source":"IntentEngine",)", "", false},
      {R"("span_id":"span-1",)", R"("span_id":"span-1","span_id":"span-2",)", false},
  };
  for (const Case& c : cases) {
    auto event = parse_checkpoint_event(event_with(c.from, c.to));
    EXPECT_EQ(static_cast<bool>(event), c.accepted)
        << c.to << (event ? "" : " -> " + event.error().message);
  }
}

// A null value leaves the optional empty, and the typed read then reports an error instead of
// returning attributes with empty fields.
TEST(CheckpointEvent, NullAttributesAreTheSameAsNone) {
  auto null = parse_checkpoint_event(event_with(intent_attributes, "null"));
  ASSERT_TRUE(null) << null.error().message;
  EXPECT_FALSE(null->attributes);
  auto attributes = parse_event_attributes<MinimalIntentEngineEventAttributes>(*null);
  EXPECT_FALSE(attributes);
}

TEST(CheckpointEvent, RefusesTextAroundTheValue) {
  // The bracketed text is refused even though arrays are a form the parser reads: its one element
  // is a whole event, not the list of field values. The empty object fails for lack of the
  // required keys.
  for (const std::string& text : {event_with() + event_with(), event_with() + " x",
                                  "[" + event_with() + "]", std::string("{}")}) {
    EXPECT_FALSE(parse_checkpoint_event(text)) << text;
  }
  auto error = parse_checkpoint_event(event_with() + "\n}").error().message;
  EXPECT_NE(error.find("line 2 column 1"), std::string::npos) << error;
}

TEST(CheckpointEvent, ReadsTheArrayForm) {
  // Fields are taken by position here: source, span id, parent, start, end, name, error,
  // terminating flag, attributes. The pointer to the repeated key counts from the attributes
  // value, so it is /1/b and not /8/1/b.
  auto event = parse_checkpoint_event(
      R"(["DepositIndexer","s",null,1,2,"n",null,true,[1,{"b":2,"b":3}]])");
  ASSERT_TRUE(event) << event.error().message;
  EXPECT_EQ(event->event_payload_publishing_source, EventPayloadPublishingSource::DepositIndexer);
  EXPECT_TRUE(event->is_trace_terminating);
  EXPECT_EQ(event->attributes_repeated_keys, std::vector<std::string>{"/1/b"});
  // The same list without its ninth element: the attributes place cannot be left off in this form.
  EXPECT_FALSE(parse_checkpoint_event(R"(["DepositIndexer","s",null,1,2,"n",null,true])"));
}

TEST(IntentEngineAttributes, ReadFromTheEvent) {
  auto event = parse_checkpoint_event(event_with());
  ASSERT_TRUE(event);
  auto attributes = parse_event_attributes<MinimalIntentEngineEventAttributes>(*event);
  ASSERT_TRUE(attributes) << attributes.error().message;
  EXPECT_EQ(attributes->request_account_address, "Req1");
  EXPECT_EQ(attributes->intent, EventIntent::Swap);
  // The display text differs from the wire form, which is Swap with a capital; the lower-case word
  // is refused as input in the next test.
  EXPECT_EQ(display_text(attributes->intent), "swap");
  EXPECT_EQ(attributes->employee_id, 7u);
  EXPECT_FALSE(attributes->zephyx_tx_hash);
  EXPECT_EQ(attributes->external_chain_tx_hash, "0xabc");
  EXPECT_EQ(attributes->external_chain_id, 8453u);
}

// external_chain_id is an unsigned 32-bit number: 4294967295 is 2^32 - 1 and passes, while one
// more, or -1, does not. zephyx_tx_hash may be absent as well as null, but done_by is required.
TEST(IntentEngineAttributes, FollowTheSameRules) {
  struct Case {
    std::string from, to;
    bool accepted;
  };
  const Case cases[] = {
      {R"("intent":"Swap")", R"("intent":"swap")", false},
      {R"("intent":"Swap")", R"("intent":{"Swap":null})", true},
      {R"("intent":"Swap")", R"("intent":"Sweep")", true},
      {"8453", "4294967295", true},
      {"8453", "4294967296", false},
      {"8453", "-1", false},
      {R"("employee_id":7,)", R"("employee_id":7,"more":{"x":[]},)", true},
      {R"("employee_id":7,)", R"("employee_id":7,"employee_id":8,)", false},
      {R"("zephyx_tx_hash":null,)", "", true},
      {R"("done_by":"base-planner-service",)", "", false},
  };
  for (const Case& c : cases) {
    auto event = parse_checkpoint_event(event_with(c.from, c.to));
    // The event has to parse in each case, the one with employee_id twice included, so that a
    // refusal below comes from the typed read alone.
    ASSERT_TRUE(event) << c.to << " -> " << event.error().message;
    auto attributes = parse_event_attributes<MinimalIntentEngineEventAttributes>(*event);
    EXPECT_EQ(static_cast<bool>(attributes), c.accepted)
        << c.to << (attributes ? "" : " -> " + attributes.error().message);
  }
}

TEST(DepositIndexerAttributes, RequireEveryKeyAndATextAmount) {
  const std::string attributes =
      R"({"external_chain_tx_hash":"0x1","external_chain_id":1,"done_by":"deposit-tracker-service",)"
      R"("employee_id":2,"zephyx_user_pubkey":"User","zephyx_mint":"Mint",)"
      R"("external_chain_deposit_address":"0xd","external_mint_address":"0xm","amount":"0001"})";
  // Edits the attributes text first and then puts it in place of intent_attributes, so the
  // surrounding event stays valid and only the deposit rules decide.
  auto read = [&](std::string_view from, std::string_view to) {
    std::string text = attributes;
    if (!from.empty()) text.replace(text.find(from), from.size(), to);
    auto event = parse_checkpoint_event(event_with(intent_attributes, text));
    EXPECT_TRUE(event);
    return parse_event_attributes<DepositIndexerEventAttributes>(*event);
  };
  auto deposit = read("", "");
  ASSERT_TRUE(deposit) << deposit.error().message;
  // The amount is kept as text, leading zeros included; the JSON number 1000 is refused below
  // rather than converted.
  EXPECT_EQ(deposit->amount, "0001");
  EXPECT_EQ(deposit->zephyx_user_pubkey, "User");
  EXPECT_FALSE(read(R"("amount":"0001")", R"("amount":1000)"));
  EXPECT_FALSE(read(R"("zephyx_mint":"Mint",)", ""));
  EXPECT_FALSE(read(R"("zephyx_mint":"Mint")", R"("zephyx_mint":null)"));
}

// The display texts do not follow one capitalisation: Withdrawal Requested has two capitals, Sweep
// requested has one. They have to be kept as listed, not derived from the enumerator names. The
// numbers are pinned too, so a change to the enums that shifts them fails here.
TEST(Enumerations, HaveTheirWireFormsAndDisplayTexts) {
  EXPECT_EQ(wire_form(EventPayloadPublishingSource::ZephyxProgramIndexer), "ZephyxProgramIndexer");
  EXPECT_EQ(display_text(EventIntent::Withdrawal), "withdrawal");
  EXPECT_EQ(display_text(EventIntent::Claim), "claim");
  EXPECT_EQ(display_text(MicroserviceName::OrbitApiService), "orbit-api-service");
  EXPECT_EQ(display_text(MicroserviceName::ZephyxProgramTracker), "zephyx-program-tracker");
  EXPECT_EQ(display_text(EventName::ExecuteSwapOnExternalChain), "Execute swap on external chain");
  EXPECT_EQ(display_text(EventName::WithdrawalRequested), "Withdrawal Requested");
  EXPECT_EQ(display_text(EventName::FannedOutJitoBundleSubmission), "Fanned out jito bundle submission");
  EXPECT_EQ(display_text(EventName::SweepRequested), "Sweep requested");
  EXPECT_EQ(display_text(EventName::DepositCompleted), "Deposit completed");
  EXPECT_EQ(static_cast<int>(EventName::DepositCompleted), 44);
  EXPECT_EQ(static_cast<int>(MicroserviceName::ZephyxProgramTracker), 10);
}

TEST(CheckpointEvent, CopiesAreIndependent) {
  auto event = parse_checkpoint_event(event_with());
  ASSERT_TRUE(event);
  GenericOtelEventPayload copy = *event;
  // Changes a key inside the nested object, not just a top-level field: a copy that shared its
  // JSON tree with the source would turn the source's intent into Claim as well.
  copy.attributes->as_object()["intent"] = "Claim";
  copy.span_id = "other";
  EXPECT_EQ(event->attributes->at("intent"), "Swap");
  EXPECT_EQ(event->span_id, "span-1");
}

}  // namespace
}  // namespace tidewire
