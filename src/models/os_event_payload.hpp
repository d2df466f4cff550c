#pragma once
/// The stored event document and the all-events item that clients receive.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace tidewire {

/// An all-events item: written as {"eventMessageId":...,"eventCreatedAtMs":...,"payload":...}.
struct OsEventPayload {
  std::string event_message_id;
  std::int64_t event_created_at_ms = 0;
  boost::json::value payload;

  /// Compact JSON with the keys in their fixed order.
  std::string to_json_text() const;
};

/// An event document as stored: the payload keeps the keys it was built with.
struct MongodbOsEventPayload {
  std::string event_message_id;
  std::int64_t event_created_at_ms = 0;
  boost::json::value payload;
  /// In a fleet: the place in the stream of the message it was stored from (the stream's
  /// epoch and the offset), stored with it; empty outside a fleet, and then not stored.
  std::string stream_epoch{};
  std::int64_t stream_offset = -1;

  /// A document stamped with the current time, identified by the SHA-256 of
  /// `source_message_id`. Never fails.
  static MongodbOsEventPayload create(boost::json::value payload,
                                      std::string_view source_message_id);

  /// An independent copy of the three fields; keys are not renamed here. The doubled "l"
  /// is kept on purpose: the platform's services know the operation by this name.
  OsEventPayload to_os_event_paylload_response() const;
};

/// The all-events item of a stored document: a copy whose payload keys are in camel case.
OsEventPayload all_events_item_of(const MongodbOsEventPayload& document);

}  // namespace tidewire
