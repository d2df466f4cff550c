// Broker message bodies: the checkpoint event reader, its attribute records and the data
// envelope rules must give a record or an error for any input, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json/json_writer.hpp"
#include "common/shared_structs/checkpoint_event.hpp"
#include "common/shared_structs/data_envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto event = tidewire::parse_checkpoint_event(body);
  if (!event) return 0;
  (void)tidewire::parse_event_attributes<tidewire::MinimalIntentEngineEventAttributes>(*event);
  (void)tidewire::parse_event_attributes<tidewire::DepositIndexerEventAttributes>(*event);
  auto envelope = tidewire::parse_event_attributes<tidewire::DataEnvelope>(*event);
  if (envelope) {
    if (const auto* bridge = std::get_if<tidewire::DataBridgeInstructions>(&envelope->instructions)) {
      (void)bridge->get_request_pda_str(envelope->accounts, "11111111111111111111111111111112");
    }
  }
  if (event->attributes) (void)tidewire::json::to_json_text(*event->attributes);
  return 0;
}
