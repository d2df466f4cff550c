/*
 * Shortens text for messages and logs to a byte limit, cutting only between UTF-8 characters and
 * marking what was cut.
 */
#include "common/helpers/quoted_excerpt.hpp"

#include "common/json/json_writer.hpp"

namespace tidewire {

namespace {

/// How many bytes of `text` fit in `max_bytes` without splitting a UTF-8 sequence.
std::size_t shown_bytes(std::string_view text, std::size_t max_bytes) {
  // `text[shown]` is the first byte left out; a continuation byte there means the cut is inside a
  // character. For "aé" (61 C3 A9) and a limit of 2, A9 moves the cut back to 1.
  std::size_t shown = std::min(text.size(), max_bytes);
  while (shown < text.size() && shown > 0 && (static_cast<unsigned char>(text[shown]) & 0xC0) == 0x80) --shown;
  return shown;
}

}  // namespace

std::string quoted_excerpt(std::string_view text, std::size_t max_bytes) {
  const std::size_t shown = shown_bytes(text, max_bytes);
  std::string out;
  json::append_json_string(out, text.substr(0, shown));
  if (shown < text.size()) out += "...";
  return out;
}

std::string cut_for_log(std::string_view key, std::size_t max_bytes) {
  const std::size_t shown = shown_bytes(key, max_bytes);
  std::string out(key.substr(0, shown));
  if (shown < key.size()) out += "\u2026";
  return out;
}

std::string optional_text(const std::optional<std::string_view>& text) {
  if (!text) return "None";
  return "Some(" + quoted_excerpt(*text, 256) + ")";
}

}  // namespace tidewire
