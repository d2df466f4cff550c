#pragma once
/// The source and raw attributes of a checkpoint event: what the consumer stores as the
/// payload of an event document.

#include <optional>

#include <boost/json/value.hpp>

#include "common/shared_structs/checkpoint_event.hpp"

namespace tidewire {

struct OtelEventView {
  EventPayloadPublishingSource source{};
  std::optional<boost::json::value> attributes;

  /// A deep copy of the payload's source and attributes.
  static OtelEventView from_payload(const GenericOtelEventPayload& payload);

  /// {"source": <wire form>, "attributes": <value or null>}
  boost::json::value to_json_value() const;
  std::string to_json_text() const;
};

}  // namespace tidewire
