#pragma once
/// Conversion between JSON values and BSON, and the stored form of event documents.
/// JSON integers become 64-bit integers, numbers with a fraction or exponent doubles, and
/// keys keep their order both ways.

#include <string_view>
#include <utility>

#include <bson/bson.h>
#include <boost/json/value.hpp>

#include "common/result.hpp"
#include "models/os_event_payload.hpp"

namespace tidewire {

/// An owned, heap-allocated BSON document.
class BsonDocument {
 public:
  BsonDocument() : document_(bson_new()) {}
  ~BsonDocument() {
    if (document_ != nullptr) bson_destroy(document_);
  }
  BsonDocument(BsonDocument&& other) noexcept : document_(std::exchange(other.document_, nullptr)) {}
  BsonDocument& operator=(BsonDocument&& other) noexcept {
    std::swap(document_, other.document_);
    return *this;
  }
  BsonDocument(const BsonDocument&) = delete;
  BsonDocument& operator=(const BsonDocument&) = delete;

  bson_t* get() const { return document_; }

 private:
  bson_t* document_;
};

/// Appends `value` under `key`. Fails for an integer above the signed 64-bit range and
/// for a key holding a NUL byte (BSON keys cannot).
Result<void> append_json_to_bson(bson_t* document, std::string_view key,
                                 const boost::json::value& value);

/// The JSON value of the element `iter` points at. Types without a JSON counterpart are
/// given in relaxed extended JSON ({"$oid": ...}, {"$date": ...}).
Result<boost::json::value> json_from_bson_element(const bson_iter_t* iter);

/// The stored form: event_message_id, event_created_at_ms, payload, in this order.
Result<BsonDocument> event_document_to_bson(const MongodbOsEventPayload& document);

/// Reads a stored document; other keys (such as `_id`) are ignored, and a missing or
/// repeated key of the three is an error naming it.
Result<MongodbOsEventPayload> event_document_from_bson(const bson_t* document);

}  // namespace tidewire
