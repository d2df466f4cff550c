#include "store/bson_fields.hpp"

#include "common/helpers/redact.hpp"

namespace tidewire {

void append_text(bson_t* document, const char* field, std::string_view text) {
  bson_append_utf8(document, field, -1, text.data(), static_cast<int>(text.size()));
}

std::string text_field(const bson_t* document, const char* field) {
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, document, field) || !BSON_ITER_HOLDS_UTF8(&iter)) return {};
  std::uint32_t length = 0;
  const char* text = bson_iter_utf8(&iter, &length);
  return std::string(text, length);
}

std::int64_t number_field(const bson_t* document, const char* field) {
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, document, field) || !BSON_ITER_HOLDS_NUMBER(&iter)) return 0;
  return bson_iter_as_int64(&iter);
}

Error store_error(const bson_error_t& error) { return Error{redact_url_credentials(error.message)}; }

}  // namespace tidewire
