// Any JSON value: parsing, key renaming at every depth and writing it back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json/json_document.hpp"
#include "common/json/json_writer.hpp"
#include "models/camel_case_keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = tidewire::json::parse_json_document(text);
  if (!document) return 0;
  tidewire::rename_keys_to_camel_case(document->value);
  (void)tidewire::json::to_json_text(document->value);
  (void)tidewire::to_lower_camel_case(text.substr(0, 256));
  return 0;
}
