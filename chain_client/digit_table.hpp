#pragma once
/// Lookup tables from the characters of an encoding's alphabet to their digit values.

#include <array>
#include <cstdint>
#include <string_view>

namespace tidewire::chain {

/// table[c] is the position of character c in `alphabet`, or -1 when c is not in it.
constexpr std::array<std::int8_t, 256> make_digit_table(std::string_view alphabet) {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

}  // namespace tidewire::chain
