#pragma once
/// SHA-256 as lowercase hexadecimal: event ids are made from it, and bearer tokens are
/// compared by it (digests of equal length, so the comparison time says nothing).

#include <string>
#include <string_view>

namespace tidewire {

/// Lowercase hexadecimal SHA-256 of the bytes of `text` (64 characters).
std::string sha256_hex(std::string_view text);

}  // namespace tidewire
