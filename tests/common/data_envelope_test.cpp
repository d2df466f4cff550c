/*
 * Checks how a DataEnvelope is read from JSON and how a bridge instruction picks the request
 * account from the envelope's account list. The index comes from the number the instruction
 * carries or, for ClaimFailedRequest, from a rule that looks for a marker address among the
 * accounts. Most tests build the envelope text directly; the last one reads it through a
 * checkpoint event's attributes, as an object and as an array.
 */
#include "common/shared_structs/data_envelope.hpp"

#include <gtest/gtest.h>

#include "common/shared_structs/checkpoint_event.hpp"

namespace tidewire {
namespace {

const std::string marker = "MarkerAddr1111111111111111111111111111111111";

// The arguments are pasted in as raw JSON, so each must bring its own quotes or brackets; this
// lets the refusal cases pass malformed values.
Result<DataEnvelope> envelope_with(const std::string& instructions,
                                   const std::string& accounts = R"(["A","B","C"])",
                                   const std::string& ix_data = "[1,2]") {
  return json::read_json_text<DataEnvelope>(
      R"({"accounts":)" + accounts + R"(,"zephyx_tx_id":"tx","instructions":)" + instructions +
      R"(,"program_id":"Prog","ix_data":)" + ix_data + "}");
}

// Gives nullopt when the instruction is not a bridge one or when no account is resolved. An
// envelope that does not parse gives nullopt too, but the failed expectation marks the test, so it
// cannot pass for an expected nullopt.
std::optional<std::string> request_account(const std::string& instructions,
                                           const std::string& accounts) {
  auto envelope = envelope_with(instructions, accounts);
  EXPECT_TRUE(envelope) << instructions << " -> " << envelope.error().message;
  if (!envelope) return std::nullopt;
  const auto* bridge = std::get_if<DataBridgeInstructions>(&envelope->instructions);
  if (bridge == nullptr) return std::nullopt;
  return bridge->get_request_pda_str(envelope->accounts, marker);
}

// Deposit with 1 picks B from A, B, C, and gives nothing when A is the only account. The number
// 18446744073709551615 is 2^64 - 1 and must end as out of range, not wrap round to a valid index.
// ClaimFailedRequest carries no number: it takes index 1, or index 2 when the marker is at 1, and
// again nothing if the list ends there.
TEST(DataEnvelope, FindsTheRequestAccount) {
  struct Case {
    std::string instructions;
    std::string accounts;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"({"Bridge":{"Deposit":1}})", R"(["A","B","C"])", "B"},
      {R"({"Bridge":{"Deposit":1}})", R"(["A"])", std::nullopt},
      {R"({"Bridge":{"RequestSwap":0}})", R"(["A","B"])", "A"},
      {R"({"Bridge":{"CompleteWithdrawal":2}})", R"(["A","B","C"])", "C"},
      {R"({"Bridge":{"UpdateDepositRequest":7}})", R"(["A","B","C"])", std::nullopt},
      {R"({"Bridge":{"RequestWithdrawal":18446744073709551615}})", R"(["A"])", std::nullopt},
      {R"({"Bridge":"ClaimFailedRequest"})", R"(["A"])", std::nullopt},
      {R"({"Bridge":"ClaimFailedRequest"})", R"(["A","B"])", "B"},
      {R"({"Bridge":{"ClaimFailedRequest":null}})", R"(["A","B"])", "B"},
      {R"({"Bridge":"ClaimFailedRequest"})", R"(["A",")" + marker + R"(","C"])", "C"},
      {R"({"Bridge":"ClaimFailedRequest"})", R"(["A",")" + marker + R"("])", std::nullopt},
      {R"({"Bridge":"UpdateChainStatus"})", R"(["A","B","C"])", std::nullopt},
      {R"({"Bridge":{"ResetChainConfig":null}})", R"(["A","B","C"])", std::nullopt},
      {R"({"Minter":"Mint"})", R"(["A","B","C"])", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request_account(c.instructions, c.accounts), c.expected) << c.instructions << " " << c.accounts;
  }
}

TEST(DataEnvelope, TheMarkerRuleNeverMatchesWithoutAMarker) {
  auto envelope = envelope_with(R"({"Bridge":"ClaimFailedRequest"})", R"(["A","","C"])");
  ASSERT_TRUE(envelope);
  const auto& bridge = std::get<DataBridgeInstructions>(envelope->instructions);
  // Without a marker the index stays 1, instead of the 2 that a marker match at that place gives.
  EXPECT_EQ(bridge.resolve_pda_index(envelope->accounts, ""), 1u);
  EXPECT_EQ(bridge.get_request_pda_str(envelope->accounts, ""), "");
}

// Deposit needs a number, so its bare name is refused; UpdateChainStatus and Mint take none, so a
// number is refused there. The number must be an unsigned integer, which rules out -1, 1.0 and
// null. Elements of ix_data are bytes, so 256 is one too large.
TEST(DataEnvelope, RefusesMalformedInstructionsAndFields) {
  struct Case {
    std::string instructions;
    std::string ix_data;
    std::string message;
  };
  const Case cases[] = {
      {R"({"Bridge":"Deposit"})", "[]", "expected newtype variant"},
      {R"({"Bridge":{"Deposit":-1}})", "[]", "invalid value: integer `-1`, expected u64"},
      {R"({"Bridge":{"Deposit":1.0}})", "[]", "expected u64"},
      {R"({"Bridge":{"Deposit":null}})", "[]", "invalid type: null, expected u64"},
      {R"({"Bridge":{"Deposit":1},"Minter":"Mint"})", "[]", "map with a single key"},
      {R"("Bridge")", "[]", "expected newtype variant"},
      {R"({"Other":"Mint"})", "[]", "unknown variant `Other`, expected one of `Bridge`, `Minter`"},
      {R"({"Minter":"Burn"})", "[]", "unknown variant `Burn`"},
      {R"({"Minter":{"Mint":1}})", "[]", "expected unit variant"},
      {R"({"Bridge":{"UpdateChainStatus":3}})", "[]", "expected unit variant"},
      {R"({"Minter":"Mint"})", "[256]", "invalid value: integer `256`, expected u8"},
      {R"({"Minter":"Mint"})", "null", "invalid type: null, expected a sequence"},
  };
  for (const Case& c : cases) {
    auto envelope = envelope_with(c.instructions, R"(["A"])", c.ix_data);
    ASSERT_FALSE(envelope) << c.instructions;
    EXPECT_NE(envelope.error().message.find(c.message), std::string::npos)
        << c.instructions << " -> " << envelope.error().message;
  }
}

TEST(DataEnvelope, ReadsFromEventAttributesInBothForms) {
  auto read = [](const std::string& attributes) {
    auto event = parse_checkpoint_event(
        R"({"event_payload_publishing_source":"ZephyxProgramIndexer","span_id":"s","started_at_ms":1,)"
        R"("ended_at_ms":2,"name":"n","is_trace_terminating":true,"attributes":)" + attributes + "}");
    EXPECT_TRUE(event);
    return parse_event_attributes<DataEnvelope>(*event);
  };
  // The unknown key x is skipped, and Mint may be written as a key with null as well as a bare
  // name.
  auto object = read(R"({"accounts":[],"zephyx_tx_id":"t","instructions":{"Minter":{"Mint":null}},"program_id":"p","ix_data":[],"x":1})");
  ASSERT_TRUE(object) << object.error().message;
  EXPECT_EQ(std::get<DataMinterInstructions>(object->instructions), DataMinterInstructions::Mint);
  EXPECT_TRUE(object->ix_data.empty());

  // The array form goes by position: accounts, transaction id, instructions, program id, ix_data.
  // 0 and 255 are the ends of the byte range.
  auto array = read(R"([["A","B"],"t",{"Bridge":{"Deposit":1}},"p",[0,255]])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(std::get<DataBridgeInstructions>(array->instructions).member, DataBridgeInstruction::Deposit);
  EXPECT_EQ(array->ix_data, (std::vector<std::uint8_t>{0, 255}));

  // An empty ix_data was accepted above, but leaving the key out is refused.
  EXPECT_FALSE(read(R"({"accounts":[],"zephyx_tx_id":"t","instructions":{"Minter":"Mint"},"program_id":"p"})"));
  // The event itself parses despite the repeated key; the refusal comes from the typed read.
  auto repeated = read(R"({"accounts":[],"zephyx_tx_id":"t","zephyx_tx_id":"u","instructions":{"Minter":"Mint"},"program_id":"p","ix_data":[]})");
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().message.find("duplicate field `zephyx_tx_id`"), std::string::npos);
}

}  // namespace
}  // namespace tidewire
