#include "common/helpers/zephyx_helper.hpp"

#include "common/helpers/utf8.hpp"

namespace tidewire {

Result<std::string> bytes_to_string_without_padding(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!is_valid_utf8(text)) return Error{"Invalid String"};
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\0') out.push_back(c);
  }
  return out;
}

}  // namespace tidewire
