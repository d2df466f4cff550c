#include "store/resume_block.hpp"

namespace tidewire::resume_block {
namespace {

template <typename Number>
void append_number(std::string& packed, Number value) {
  auto bits = static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < sizeof(Number); ++i) {
    packed.push_back(static_cast<char>(bits & 0xff));
    bits >>= 8;
  }
}

template <typename Number>
bool take_number(std::string_view& rest, Number& value) {
  if (rest.size() < sizeof(Number)) return false;
  std::uint64_t bits = 0;
  for (std::size_t i = sizeof(Number); i-- > 0;) bits = (bits << 8) | static_cast<unsigned char>(rest[i]);
  value = static_cast<Number>(bits);
  rest.remove_prefix(sizeof(Number));
  return true;
}

void append_text(std::string& packed, std::string_view text) {
  append_number(packed, static_cast<std::uint32_t>(text.size()));
  packed.append(text);
}

bool take_text(std::string_view& rest, std::string_view& text) {
  std::uint32_t length = 0;
  if (!take_number(rest, length) || rest.size() < length) return false;
  text = rest.substr(0, length);
  rest.remove_prefix(length);
  return true;
}

}  // namespace

void append_item(std::string& packed, const ItemView& item) {
  append_number(packed, item.seq);
  append_number(packed, item.at_ms);
  append_text(packed, item.key);
  append_text(packed, item.source);
  append_text(packed, item.json);
}

Result<std::size_t> read_item(std::string_view packed, ItemView& item) {
  std::string_view rest = packed;
  if (!take_number(rest, item.seq) || !take_number(rest, item.at_ms) || !take_text(rest, item.key) ||
      !take_text(rest, item.source) || !take_text(rest, item.json)) {
    return Error{"a block of the resume log is cut short"};
  }
  return packed.size() - rest.size();
}

}  // namespace tidewire::resume_block
