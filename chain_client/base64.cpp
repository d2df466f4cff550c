/*
 * Converts between bytes and padded base64 text. Decoding shifts 6-bit values into a buffer and
 * takes a byte out whenever 8 bits are there; encoding packs three bytes into 24 bits and cuts
 * them into four characters. Text that decodes also encodes back to itself, since decoding accepts
 * just one spelling of each byte string.
 */
#include "chain_client/base64.hpp"

#include "chain_client/digit_table.hpp"

namespace tidewire::chain {
namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr auto value_table = make_digit_table(alphabet);

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  // Just the last two places count as padding; "=" elsewhere is missing from the table and fails
  // in the loop, as in "TQ=A".
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t data_length = text.size() - padding;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_length; ++i) {
    const std::int8_t value = value_table[static_cast<unsigned char>(text[i])];
    if (value < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    // "TQ==" gives 19 and 16, so buffer is 1232: the top 8 of 12 bits are 77 ("M"), and the 4 left
    // over are 0. "TR==" leaves 1 and is refused.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xff));
    }
  }
  // Bits left over must be zero (canonical encoding).
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string encode_base64(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out.push_back(alphabet[(n >> shift) & 63]);
  }
  // One or two bytes may remain; the missing ones count as zero bits, and "=" fills up the group
  // of four: "M" becomes "TQ==".
  if (i + 1 == bytes.size()) {
    const std::uint32_t n = bytes[i] << 16;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

}  // namespace tidewire::chain
