#include "models/os_event_payload.hpp"

#include <chrono>

#include "common/helpers/sha256_hex.hpp"
#include "common/helpers/wall_clock.hpp"
#include "common/json/json_writer.hpp"
#include "models/camel_case_keys.hpp"

namespace tidewire {

std::string OsEventPayload::to_json_text() const {
  std::string out = "{\"eventMessageId\":";
  json::append_json_string(out, event_message_id);
  out += ",\"eventCreatedAtMs\":";
  out += std::to_string(event_created_at_ms);
  out += ",\"payload\":";
  json::append_json(out, payload);
  out.push_back('}');
  return out;
}

MongodbOsEventPayload MongodbOsEventPayload::create(boost::json::value payload,
                                                    std::string_view source_message_id) {
  return MongodbOsEventPayload{sha256_hex(source_message_id), current_time_ms(), std::move(payload), {}, -1};
}

OsEventPayload MongodbOsEventPayload::to_os_event_paylload_response() const {
  return OsEventPayload{event_message_id, event_created_at_ms, payload};
}

OsEventPayload all_events_item_of(const MongodbOsEventPayload& document) {
  OsEventPayload item = document.to_os_event_paylload_response();
  rename_keys_to_camel_case(item.payload);
  return item;
}

}  // namespace tidewire
