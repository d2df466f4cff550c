#pragma once
/// Standard base64 (RFC 4648 alphabet, "=" padding), strict decoding.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidewire::chain {

/// Decodes padded base64; nothing for a wrong length, a character outside the alphabet,
/// misplaced padding or non-zero bits after the last byte.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

std::string encode_base64(const std::vector<std::uint8_t>& bytes);

}  // namespace tidewire::chain
