#include "common/shared_structs/checkpoint_event.hpp"

#include <string_view>

namespace tidewire {
namespace {

constexpr std::array<std::string_view, 4> intent_texts{"swap", "withdrawal", "claim", "sweep"};

constexpr std::array<std::string_view, 11> microservice_texts{
    "orbit-api-service",
    "base-planner-service",
    "arbitrum-planner-service",
    "sui-planner-service",
    "solana-planner-service",
    "arbitrum-watcher-service",
    "base-watcher-service",
    "sui-watcher-service",
    "solana-watcher-service",
    "deposit-tracker-service",
    "zephyx-program-tracker"
};

constexpr std::array<std::string_view, 45> event_name_texts{
    "Execute swap on external chain",
    "Execute withdrawal on external chain",
    "Execute invalidation on external chain",
    "Withdrawal Requested",
    "Send withdrawal request to Zephyx",
    "Send swap request to Zephyx",
    "Send claim request to queue",
    "Claim validation",
    "Swap Requested",
    "Claim Requested",
    "Get quote",
    "Get BLS signature",
    "Get merkle root",
    "Craft initiate deferred request transaction",
    "Craft withdrawal transaction",
    "Craft invalidate request transaction",
    "Craft swap transaction",
    "Send transaction",
    "Simulate Jito bundle",
    "Fanned out jito bundle submission",
    "Fanned out solana transaction submission",
    "Jito bundle id submission verification",
    "Send Zephyx transaction",
    "Get Zephyx PDA account data",
    "Get Zephyx mint account data",
    "Send withdrawal job",
    "Check and complete request",
    "Check transaction status",
    "Fill complete data",
    "Send complete data to Zephyx",
    "Requeue poller message",
    "Deserializing request account data",
    "Verify if token has transfer tax extension",
    "Getting transaction from external chain",
    "Checking transaction status on external chain",
    "Get request data from Zephyx",
    "Deposit sighted",
    "Sweep requested",
    "Send sweep request to queue",
    "Execute sweep on external chain",
    "Craft sweep transaction",
    "Get latest Zephyx blockhash",
    "Simulate Zephyx transaction",
    "Get transaction status from Zephyx",
    "Deposit completed"
};

template <typename Table, typename E>
std::string_view entry(const Table& table, E member) {
  return table.at(static_cast<std::size_t>(member));
}

}  // namespace

std::string_view wire_form(EventPayloadPublishingSource source) {
  return entry(json::EnumShape<EventPayloadPublishingSource>::wire_forms, source);
}

std::string_view wire_form(EventIntent intent) {
  return entry(json::EnumShape<EventIntent>::wire_forms, intent);
}

std::string_view display_text(EventIntent intent) { return entry(intent_texts, intent); }

std::string_view display_text(MicroserviceName service) {
  return entry(microservice_texts, service);
}

std::string_view display_text(EventName name) { return entry(event_name_texts, name); }

Result<GenericOtelEventPayload> parse_checkpoint_event(std::string_view body) {
  Result<json::JsonDocument> document = json::parse_json_document(body);
  if (!document) return std::move(document).error();
  Result<GenericOtelEventPayload> payload =
      json::read_json_document<GenericOtelEventPayload>(body, *document);
  if (!payload) return payload;

  // Keep the repeated keys found inside `attributes` for the attribute records, which
  // are read from that value later. Its pointer depends on the form of the record.
  const std::string_view prefix = document->value.is_object() ? "/attributes" : "/8";
  for (std::string& pointer : document->repeated_keys) {
    if (pointer.size() > prefix.size() && pointer.starts_with(prefix) &&
        pointer[prefix.size()] == '/') {
      payload->attributes_repeated_keys.push_back(pointer.substr(prefix.size()));
    }
  }
  return payload;
}

}  // namespace tidewire
