#include "common/helpers/quoted_excerpt.hpp"

#include "common/json/json_writer.hpp"

namespace tidewire {

std::string quoted_excerpt(std::string_view text, std::size_t max_bytes) {
  std::size_t shown = std::min(text.size(), max_bytes);
  while (shown < text.size() && shown > 0 &&
         (static_cast<unsigned char>(text[shown]) & 0xC0) == 0x80) {
    --shown;
  }
  std::string out;
  json::append_json_string(out, text.substr(0, shown));
  if (shown < text.size()) out += "...";
  return out;
}

std::string optional_text(const std::optional<std::string_view>& text) {
  if (!text) return "None";
  return "Some(" + quoted_excerpt(*text, 256) + ")";
}

}  // namespace tidewire
