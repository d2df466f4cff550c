#pragma once
/// UTF-8 validation.

#include <string>
#include <string_view>

namespace tidewire {

/// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values above
/// U+10FFFF).
bool is_valid_utf8(std::string_view text);

/// `text` with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace tidewire
