#include "models/sse_notification.hpp"

#include "common/helpers/zephyx_helper.hpp"
#include "common/json/json_writer.hpp"

namespace tidewire {
namespace {

boost::json::value optional_text(const std::optional<std::string>& text) {
  return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

/// Worker id carried by deposit notifications built from chain accounts.
constexpr std::uint32_t program_tracker_employee_id = 3;

}  // namespace

NotificationMessage NotificationMessage::from_intent_engine_event_payload(
    GenericOtelEventPayload payload, MinimalIntentEngineEventAttributes attributes) {
  return NotificationMessage{
      std::move(attributes.request_account_address),
      std::move(payload.span_id),
      std::move(payload.parent_span_id),
      payload.started_at_ms,
      payload.ended_at_ms,
      std::move(payload.name),
      std::move(payload.error),
      std::move(attributes.done_by),
      attributes.employee_id,
      std::move(attributes.zephyx_tx_hash),
      std::move(attributes.external_chain_tx_hash),
      attributes.external_chain_id,
      std::string(display_text(attributes.intent)),
      payload.is_trace_terminating,
  };
}

boost::json::value NotificationMessage::to_json_value() const {
  boost::json::object out;
  out.reserve(14);
  out["request_account_address"] = request_account_address;
  out["span_id"] = span_id;
  out["parent_span_id"] = optional_text(parent_span_id);
  out["started_at_ms"] = started_at_ms;
  out["ended_at_ms"] = ended_at_ms;
  out["name"] = name;
  out["error"] = optional_text(error);
  out["done_by"] = done_by;
  out["employee_id"] = employee_id;
  out["zephyx_tx_hash"] = optional_text(zephyx_tx_hash);
  out["external_chain_tx_hash"] = optional_text(external_chain_tx_hash);
  out["external_chain_id"] = external_chain_id;
  out["intent"] = intent;
  out["is_trace_terminating"] = is_trace_terminating;
  return out;
}

std::string NotificationMessage::to_json_text() const { return json::to_json_text(to_json_value()); }

DepositMessage DepositMessage::from_zephyx_program_indexer_event_payload(
    GenericOtelEventPayload payload, const chain::DepositRequestAccount& account) {
  Result<std::string> tx_hash = bytes_to_string_without_padding(account.deposit_tx_hash_bytes());
  return DepositMessage{
      std::move(payload.span_id),
      std::move(payload.parent_span_id),
      payload.started_at_ms,
      payload.ended_at_ms,
      std::string(display_text(EventName::DepositCompleted)),
      std::move(payload.error),
      std::string(display_text(MicroserviceName::ZephyxProgramTracker)),
      program_tracker_employee_id,
      chain::address_text(account.user_address()),
      tx_hash ? std::move(*tx_hash) : std::string(),
      account.external_chain_id(),
      std::nullopt,
      chain::address_text(account.mint_address()),
      account.amount_decimal(),
  };
}

DepositMessage DepositMessage::from_deposit_indexer_event_payload(
    GenericOtelEventPayload payload, DepositIndexerEventAttributes attributes) {
  return DepositMessage{
      std::move(payload.span_id),
      std::move(payload.parent_span_id),
      payload.started_at_ms,
      payload.ended_at_ms,
      std::move(payload.name),
      std::move(payload.error),
      std::move(attributes.done_by),
      attributes.employee_id,
      std::move(attributes.zephyx_user_pubkey),
      std::move(attributes.external_chain_tx_hash),
      attributes.external_chain_id,
      std::move(attributes.external_mint_address),
      std::move(attributes.zephyx_mint),
      std::move(attributes.amount),
  };
}

boost::json::value DepositMessage::to_json_value() const {
  boost::json::object out;
  out.reserve(14);
  out["span_id"] = span_id;
  out["parent_span_id"] = optional_text(parent_span_id);
  out["started_at_ms"] = started_at_ms;
  out["ended_at_ms"] = ended_at_ms;
  out["name"] = name;
  out["error"] = optional_text(error);
  out["done_by"] = done_by;
  out["employee_id"] = employee_id;
  out["zephyx_account_address"] = zephyx_account_address;
  out["external_chain_deposit_tx_hash"] = external_chain_deposit_tx_hash;
  out["external_chain_id"] = external_chain_id;
  out["external_mint_address"] = optional_text(external_mint_address);
  out["zephyx_mint_address"] = optional_text(zephyx_mint_address);
  out["amount"] = amount;
  return out;
}

std::string DepositMessage::to_json_text() const { return json::to_json_text(to_json_value()); }

}  // namespace tidewire
