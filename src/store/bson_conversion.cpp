#include "store/bson_conversion.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "common/helpers/utf8.hpp"
#include "common/json/json_document.hpp"

namespace tidewire {
namespace {

Error append_failed(std::string_view key) {
  return Error{fmt::format("cannot append key \"{}\" to a BSON document (too large)", key)};
}

Result<void> append_object(bson_t* document, std::string_view key,
                           const boost::json::object& object) {
  bson_t child;
  if (!bson_append_document_begin(document, key.data(), static_cast<int>(key.size()), &child)) {
    return append_failed(key);
  }
  for (const auto& member : object) {
    Result<void> appended = append_json_to_bson(&child, member.key(), member.value());
    if (!appended) {
      bson_append_document_end(document, &child);
      return appended;
    }
  }
  if (!bson_append_document_end(document, &child)) return append_failed(key);
  return {};
}

Result<void> append_array(bson_t* document, std::string_view key,
                          const boost::json::array& array) {
  bson_t child;
  if (!bson_append_array_begin(document, key.data(), static_cast<int>(key.size()), &child)) {
    return append_failed(key);
  }
  for (std::size_t i = 0; i < array.size(); ++i) {
    Result<void> appended = append_json_to_bson(&child, std::to_string(i), array[i]);
    if (!appended) {
      bson_append_array_end(document, &child);
      return appended;
    }
  }
  if (!bson_append_array_end(document, &child)) return append_failed(key);
  return {};
}

Result<boost::json::value> json_from_bson_iter_document(bson_iter_t* children, bool is_array) {
  boost::json::value out = is_array ? boost::json::value(boost::json::array())
                                    : boost::json::value(boost::json::object());
  while (bson_iter_next(children)) {
    Result<boost::json::value> child = json_from_bson_element(children);
    if (!child) return child;
    if (is_array) {
      out.get_array().push_back(std::move(*child));
    } else {
      std::string_view key(bson_iter_key(children), bson_iter_key_len(children));
      out.get_object()[key] = std::move(*child);
    }
  }
  return out;
}

Result<boost::json::value> extended_json_of(const bson_iter_t* iter) {
  BsonDocument wrapper = BsonDocument();
  if (!bson_append_iter(wrapper.get(), "v", 1, iter)) {
    return Error{"cannot copy a stored BSON value"};
  }
  std::size_t length = 0;
  char* text = bson_as_relaxed_extended_json(wrapper.get(), &length);
  if (text == nullptr) return Error{"cannot render a stored BSON value as JSON"};
  Result<json::JsonDocument> parsed = json::parse_json_document(std::string_view(text, length));
  bson_free(text);
  if (!parsed) return std::move(parsed).error();
  return std::move(parsed->value.get_object()["v"]);
}

}  // namespace

Result<void> append_json_to_bson(bson_t* document, std::string_view key,
                                 const boost::json::value& value) {
  if (key.find('\0') != std::string_view::npos) {
    return Error{"a key holding a NUL byte cannot be stored in BSON"};
  }
  const char* k = key.data();
  const int n = static_cast<int>(key.size());
  bool ok = true;
  switch (value.kind()) {
    case boost::json::kind::null:
      ok = bson_append_null(document, k, n);
      break;
    case boost::json::kind::bool_:
      ok = bson_append_bool(document, k, n, value.get_bool());
      break;
    case boost::json::kind::int64:
      ok = bson_append_int64(document, k, n, value.get_int64());
      break;
    case boost::json::kind::uint64: {
      const std::uint64_t u = value.get_uint64();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Error{fmt::format("integer {} at key \"{}\" does not fit in a signed 64-bit integer",
                                 u, key)};
      }
      ok = bson_append_int64(document, k, n, static_cast<std::int64_t>(u));
      break;
    }
    case boost::json::kind::double_:
      ok = bson_append_double(document, k, n, value.get_double());
      break;
    case boost::json::kind::string: {
      const auto& s = value.get_string();
      ok = bson_append_utf8(document, k, n, s.data(), static_cast<int>(s.size()));
      break;
    }
    case boost::json::kind::array:
      return append_array(document, key, value.get_array());
    case boost::json::kind::object:
      return append_object(document, key, value.get_object());
  }
  if (!ok) return append_failed(key);
  return {};
}

Result<boost::json::value> json_from_bson_element(const bson_iter_t* iter) {
  switch (bson_iter_type(iter)) {
    case BSON_TYPE_NULL:
      return boost::json::value(nullptr);
    case BSON_TYPE_BOOL:
      return boost::json::value(bson_iter_bool(iter));
    case BSON_TYPE_INT32:
      return boost::json::value(static_cast<std::int64_t>(bson_iter_int32(iter)));
    case BSON_TYPE_INT64:
      return boost::json::value(bson_iter_int64(iter));
    case BSON_TYPE_DOUBLE:
      return boost::json::value(bson_iter_double(iter));
    case BSON_TYPE_UTF8: {
      uint32_t length = 0;
      const char* text = bson_iter_utf8(iter, &length);
      if (!is_valid_utf8(std::string_view(text, length))) {
        return Error{fmt::format("stored text at key \"{}\" is not valid UTF-8", bson_iter_key(iter))};
      }
      return boost::json::value(boost::json::string_view(text, length));
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      bson_iter_t children;
      if (!bson_iter_recurse(iter, &children)) return Error{"malformed stored BSON document"};
      return json_from_bson_iter_document(&children, bson_iter_type(iter) == BSON_TYPE_ARRAY);
    }
    default:
      return extended_json_of(iter);
  }
}

Result<BsonDocument> event_document_to_bson(const MongodbOsEventPayload& document) {
  BsonDocument out = BsonDocument();
  bson_t* d = out.get();
  const std::string& id = document.event_message_id;
  if (!bson_append_utf8(d, "event_message_id", -1, id.data(), static_cast<int>(id.size())) ||
      !bson_append_int64(d, "event_created_at_ms", -1, document.event_created_at_ms)) {
    return Error{"cannot build the BSON event document"};
  }
  Result<void> payload = append_json_to_bson(d, "payload", document.payload);
  if (!payload) return std::move(payload).error();
  if (!document.stream_epoch.empty() &&
      (!bson_append_utf8(d, "stream_epoch", -1, document.stream_epoch.data(),
                         static_cast<int>(document.stream_epoch.size())) ||
       !bson_append_int64(d, "stream_offset", -1, document.stream_offset))) {
    return Error{"cannot build the BSON event document"};
  }
  return out;
}

Result<MongodbOsEventPayload> event_document_from_bson(const bson_t* document) {
  MongodbOsEventPayload out;
  bool has_id = false, has_created = false, has_payload = false;
  auto repeated = [](std::string_view key) {
    return Error{fmt::format("duplicate field `{}` in stored event document", key)};
  };
  bson_iter_t iter;
  if (!bson_iter_init(&iter, document)) return Error{"malformed stored BSON document"};
  while (bson_iter_next(&iter)) {
    std::string_view key(bson_iter_key(&iter), bson_iter_key_len(&iter));
    if (key == "event_message_id") {
      if (has_id) return repeated(key);
      has_id = true;
      if (!BSON_ITER_HOLDS_UTF8(&iter)) {
        return Error{"invalid type for field `event_message_id` in stored event document, expected a string"};
      }
      uint32_t length = 0;
      const char* text = bson_iter_utf8(&iter, &length);
      out.event_message_id.assign(text, length);
    } else if (key == "event_created_at_ms") {
      if (has_created) return repeated(key);
      has_created = true;
      if (BSON_ITER_HOLDS_INT64(&iter)) {
        out.event_created_at_ms = bson_iter_int64(&iter);
      } else if (BSON_ITER_HOLDS_INT32(&iter)) {
        out.event_created_at_ms = bson_iter_int32(&iter);
      } else {
        return Error{"invalid type for field `event_created_at_ms` in stored event document, expected an integer"};
      }
    } else if (key == "payload") {
      if (has_payload) return repeated(key);
      has_payload = true;
      Result<boost::json::value> payload = json_from_bson_element(&iter);
      if (!payload) return std::move(payload).error();
      out.payload = std::move(*payload);
    }
  }
  for (auto [present, name] : {std::pair{has_id, "event_message_id"},
                               std::pair{has_created, "event_created_at_ms"},
                               std::pair{has_payload, "payload"}}) {
    if (!present) return Error{fmt::format("missing field `{}` in stored event document", name)};
  }
  return out;
}

}  // namespace tidewire
