#pragma once
/// Chain addresses: 32 raw bytes, written as base58 text (Bitcoin alphabet).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tidewire::chain {

using Address = std::array<std::uint8_t, 32>;

/// Longest base58 text of 32 bytes.
inline constexpr std::size_t max_address_text_length = 44;

/// Base58 text of any bytes; each leading zero byte is written as "1".
std::string encode_base58(std::span<const std::uint8_t> bytes);

/// Bytes of a base58 text, or nothing when it holds a character outside the alphabet.
/// The work grows with the square of the length: callers bound what they pass.
std::optional<std::vector<std::uint8_t>> decode_base58(std::string_view text);

/// Parses an address: at most 44 characters of the alphabet decoding to exactly 32 bytes.
Result<Address> parse_address(std::string_view text);

inline std::string address_text(const Address& address) { return encode_base58(address); }

}  // namespace tidewire::chain
