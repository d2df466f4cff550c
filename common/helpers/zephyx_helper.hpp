#pragma once
/// Text helpers for values read from the chain.

#include <cstdint>
#include <span>
#include <string>

#include "common/result.hpp"

namespace tidewire {

/// The bytes as UTF-8 text with every NUL character removed (wherever it stands);
/// fails with "Invalid String" when the bytes are not valid UTF-8 as a whole.
Result<std::string> bytes_to_string_without_padding(std::span<const std::uint8_t> bytes);

}  // namespace tidewire
