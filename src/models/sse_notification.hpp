#pragma once
/// What the consumer sends to the keyed streams: request notifications (followed per
/// request account) and deposit notifications (followed per user address). Plain values.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "chain_client/deposit_request_account.hpp"
#include "common/shared_structs/checkpoint_event.hpp"

namespace tidewire {

/// One step of a user request.
struct NotificationMessage {
  std::string request_account_address;
  std::string span_id;
  std::optional<std::string> parent_span_id;
  std::int64_t started_at_ms = 0;
  std::int64_t ended_at_ms = 0;
  std::string name;
  std::optional<std::string> error;
  std::string done_by;
  std::uint32_t employee_id = 0;
  std::optional<std::string> zephyx_tx_hash;
  std::optional<std::string> external_chain_tx_hash;
  std::uint32_t external_chain_id = 0;
  std::string intent;  // display text of the request's intent
  bool is_trace_terminating = false;

  static NotificationMessage from_intent_engine_event_payload(
      GenericOtelEventPayload payload, MinimalIntentEngineEventAttributes attributes);

  /// The JSON object, keys in field order, absent values as null.
  boost::json::value to_json_value() const;
  std::string to_json_text() const;
};

/// One deposit.
struct DepositMessage {
  std::string span_id;
  std::optional<std::string> parent_span_id;
  std::int64_t started_at_ms = 0;
  std::int64_t ended_at_ms = 0;
  std::string name;
  std::optional<std::string> error;
  std::string done_by;
  std::uint32_t employee_id = 0;
  std::string zephyx_account_address;
  std::string external_chain_deposit_tx_hash;
  std::uint32_t external_chain_id = 0;
  std::optional<std::string> external_mint_address;
  std::optional<std::string> zephyx_mint_address;
  std::string amount;

  /// From a program-tracker event and the deposit request account read from the chain.
  static DepositMessage from_zephyx_program_indexer_event_payload(
      GenericOtelEventPayload payload, const chain::DepositRequestAccount& account);
  /// From a deposit-tracker event.
  static DepositMessage from_deposit_indexer_event_payload(GenericOtelEventPayload payload,
                                                           DepositIndexerEventAttributes attributes);

  boost::json::value to_json_value() const;
  std::string to_json_text() const;
};

}  // namespace tidewire
