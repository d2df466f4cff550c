/*
 * Converts between bytes and base58 text and checks addresses. Both directions treat the input as
 * one big number and change its base digit by digit, holding the result least significant first
 * and reversing it at the end. Leading zeros vanish in a number, so they are counted apart and put
 * back.
 */
#include "chain_client/address.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "chain_client/digit_table.hpp"

namespace tidewire::chain {
namespace {

constexpr std::string_view alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr auto digit_table = make_digit_table(alphabet);

}  // namespace

std::string encode_base58(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first.
  std::vector<std::uint8_t> digits;
  digits.reserve(bytes.size() * 138 / 100 + 1);
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    for (auto& digit : digits) {
      // Multiplies the number so far by 256 and adds the new byte: for 01 00 the digits go from
      // [1] to [24, 4], as 256 = 4 * 58 + 24, which reads "5R".
      carry += static_cast<unsigned>(digit) << 8;
      digit = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string text(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) text.push_back(alphabet[*it]);
  return text;
}

std::optional<std::vector<std::uint8_t>> decode_base58(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // Bytes, least significant first.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() * 733 / 1000 + 1);
  for (std::size_t i = ones; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (digit_table[c] < 0) return std::nullopt;
    unsigned carry = static_cast<unsigned>(digit_table[c]);
    for (auto& byte : bytes) {
      // The reverse step, times 58 plus the digit: "5R" gives 4, then 4 * 58 + 24 = 256, stored as
      // [0, 1].
      carry += static_cast<unsigned>(byte) * 58;
      byte = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  std::vector<std::uint8_t> out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

Result<Address> parse_address(std::string_view text) {
  // Bounds the quadratic decoding first. The byte count still needs its own check: 44 times "1"
  // passes here but decodes to 44 bytes.
  if (text.size() > max_address_text_length) {
    return Error{fmt::format("invalid address: longer than {} characters", max_address_text_length)};
  }
  std::optional<std::vector<std::uint8_t>> bytes = decode_base58(text);
  if (!bytes) return Error{"invalid address: not base58"};
  if (bytes->size() != 32) {
    return Error{fmt::format("invalid address: {} bytes instead of 32", bytes->size())};
  }
  Address address{};
  std::copy(bytes->begin(), bytes->end(), address.begin());
  return address;
}

}  // namespace tidewire::chain
