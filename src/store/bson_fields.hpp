#pragma once
/// Reading and writing single fields of the store's own documents, and visiting what a
/// find returns, for the collections kept beside the events.

#include <cstdint>
#include <string>
#include <string_view>

#include <mongoc/mongoc.h>

#include "common/result.hpp"
#include "store/bson_conversion.hpp"

namespace tidewire {

void append_text(bson_t* document, const char* field, std::string_view text);
/// The text of `field`; empty when it is missing or not text.
std::string text_field(const bson_t* document, const char* field);
/// The number of `field` as an integer; 0 when it is missing or not a number.
std::int64_t number_field(const bson_t* document, const char* field);
/// The driver's error, without any credentials it may quote.
Error store_error(const bson_error_t& error);

/// Reads the documents `filter` finds, in the order and number `options` say.
template <typename Each>
Result<void> visit(mongoc_collection_t* collection, const BsonDocument& filter, const BsonDocument& options,
                   const Each& each) {
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(collection, filter.get(), options.get(), nullptr);
  const bson_t* document = nullptr;
  while (mongoc_cursor_next(cursor, &document)) each(document);
  bson_error_t error;
  Result<void> result;
  if (mongoc_cursor_error(cursor, &error)) result = store_error(error);
  mongoc_cursor_destroy(cursor);
  return result;
}

}  // namespace tidewire
