#pragma once
/// Checkpoint events as the platform's services publish them, the two attribute records
/// read out of their `attributes`, and the enumerations the services share.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/value.hpp>

#include "common/json/record_reader.hpp"
#include "common/result.hpp"

namespace tidewire {

enum class EventPayloadPublishingSource { IntentEngine, DepositIndexer, ZephyxProgramIndexer };

enum class EventIntent { Swap, Withdrawal, Claim, Sweep };

/// The platform's services; used here only through their display texts.
enum class MicroserviceName {
  OrbitApiService,
  BasePlannerService,
  ArbitrumPlannerService,
  SuiPlannerService,
  SolanaPlannerService,
  ArbitrumWatcherService,
  BaseWatcherService,
  SuiWatcherService,
  SolanaWatcherService,
  DepositTrackerService,
  ZephyxProgramTracker
};

/// Step names used across the platform; used here only through their display texts.
enum class EventName {
  ExecuteSwapOnExternalChain,
  ExecuteWithdrawalOnExternalChain,
  ExecuteInvalidationOnExternalChain,
  WithdrawalRequested,
  SendWithdrawalRequestToZephyx,
  SendSwapRequestToZephyx,
  SendClaimRequestToQueue,
  ClaimValidation,
  SwapRequested,
  ClaimRequested,
  GetQuote,
  GetBLSSignature,
  GetMerkleRoot,
  CraftInitiateDeferredRequestTransaction,
  CraftWithdrawalTransaction,
  CraftInvalidateRequestTransaction,
  CraftSwapTransaction,
  SendTransaction,
  SimulateJitoBundle,
  FannedOutJitoBundleSubmission,
  FannedOutSolanaTransactionSubmission,
  JitoBundleIdSubmissionVerification,
  SendZephyxTransaction,
  GetZephyxPDAAccountData,
  GetZephyxMintAccountData,
  SendWithdrawalJob,
  CheckAndCompleteRequest,
  CheckTransactionStatus,
  FillCompleteData,
  SendCompleteDataToZephyx,
  RequeuePollerMessage,
  DeserializingRequestAccountData,
  VerifyIfTokenHasTransferTaxExtension,
  GettingTransactionFromExternalChain,
  CheckingTransactionStatusOnExternalChain,
  GetRequestDataFromZephyx,
  DepositSighted,
  SweepRequested,
  SendSweepRequestToQueue,
  ExecuteSweepOnExternalChain,
  CraftSweepTransaction,
  GetLatestZephyxBlockhash,
  SimulateZephyxTransaction,
  GetTransactionStatusFromZephyx,
  DepositCompleted
};

std::string_view wire_form(EventPayloadPublishingSource source);
std::string_view wire_form(EventIntent intent);
std::string_view display_text(EventIntent intent);
std::string_view display_text(MicroserviceName service);
std::string_view display_text(EventName name);

/// One checkpoint event: a processing step shaped like a tracing span.
struct GenericOtelEventPayload {
  EventPayloadPublishingSource event_payload_publishing_source{};
  std::string span_id;
  std::optional<std::string> parent_span_id;
  std::int64_t started_at_ms = 0;
  std::int64_t ended_at_ms = 0;
  std::string name;
  std::optional<std::string> error;
  bool is_trace_terminating = false;
  /// Source-specific data exactly as received; no value when absent or null.
  std::optional<boost::json::value> attributes;
  /// JSON pointers, relative to `attributes`, of keys that the message repeated in it;
  /// attribute records refuse a declared key that was given twice.
  std::vector<std::string> attributes_repeated_keys;
};

/// `attributes` of events published by the request engine.
struct MinimalIntentEngineEventAttributes {
  std::string request_account_address;
  EventIntent intent{};
  std::string done_by;
  std::uint32_t employee_id = 0;
  std::optional<std::string> zephyx_tx_hash;
  std::optional<std::string> external_chain_tx_hash;
  std::uint32_t external_chain_id = 0;
};

/// `attributes` of events published by the deposit tracker: a deposit on an external chain.
struct DepositIndexerEventAttributes {
  std::string external_chain_tx_hash;
  std::uint32_t external_chain_id = 0;
  std::string done_by;
  std::uint32_t employee_id = 0;
  std::string zephyx_user_pubkey;
  std::string zephyx_mint;
  std::string external_chain_deposit_address;
  std::string external_mint_address;
  std::string amount;
};

/// Parses a broker message body holding one checkpoint event.
Result<GenericOtelEventPayload> parse_checkpoint_event(std::string_view body);

/// Reads an attribute record (or any other declared record) from an event's `attributes`.
template <typename Attributes>
Result<Attributes> parse_event_attributes(const GenericOtelEventPayload& payload) {
  static const boost::json::value absent;
  return json::read_json_value<Attributes>(payload.attributes ? *payload.attributes : absent,
                                           &payload.attributes_repeated_keys);
}

}  // namespace tidewire

namespace tidewire::json {

template <>
struct EnumShape<EventPayloadPublishingSource> {
  static constexpr std::string_view name = "EventPayloadPublishingSource";
  static constexpr std::array<std::string_view, 3> wire_forms{
      "IntentEngine", "DepositIndexer", "ZephyxProgramIndexer"};
};

template <>
struct EnumShape<EventIntent> {
  static constexpr std::string_view name = "EventIntent";
  static constexpr std::array<std::string_view, 4> wire_forms{"Swap", "Withdrawal", "Claim",
                                                              "Sweep"};
};

template <>
struct RecordShape<GenericOtelEventPayload> {
  using R = GenericOtelEventPayload;
  static constexpr std::string_view name = "GenericOtelEventPayload";
  static constexpr auto fields = std::tuple{
      field("event_payload_publishing_source", &R::event_payload_publishing_source),
      field("span_id", &R::span_id),
      field("parent_span_id", &R::parent_span_id),
      field("started_at_ms", &R::started_at_ms),
      field("ended_at_ms", &R::ended_at_ms),
      field("name", &R::name),
      field("error", &R::error),
      field("is_trace_terminating", &R::is_trace_terminating),
      field("attributes", &R::attributes),
  };
};

template <>
struct RecordShape<MinimalIntentEngineEventAttributes> {
  using R = MinimalIntentEngineEventAttributes;
  static constexpr std::string_view name = "MinimalIntentEngineEventAttributes";
  static constexpr auto fields = std::tuple{
      field("request_account_address", &R::request_account_address),
      field("intent", &R::intent),
      field("done_by", &R::done_by),
      field("employee_id", &R::employee_id),
      field("zephyx_tx_hash", &R::zephyx_tx_hash),
      field("external_chain_tx_hash", &R::external_chain_tx_hash),
      field("external_chain_id", &R::external_chain_id),
  };
};

template <>
struct RecordShape<DepositIndexerEventAttributes> {
  using R = DepositIndexerEventAttributes;
  static constexpr std::string_view name = "DepositIndexerEventAttributes";
  static constexpr auto fields = std::tuple{
      field("external_chain_tx_hash", &R::external_chain_tx_hash),
      field("external_chain_id", &R::external_chain_id),
      field("done_by", &R::done_by),
      field("employee_id", &R::employee_id),
      field("zephyx_user_pubkey", &R::zephyx_user_pubkey),
      field("zephyx_mint", &R::zephyx_mint),
      field("external_chain_deposit_address", &R::external_chain_deposit_address),
      field("external_mint_address", &R::external_mint_address),
      field("amount", &R::amount),
  };
};

}  // namespace tidewire::json
