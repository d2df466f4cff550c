#pragma once
/// Showing outside text inside messages and log lines.

#include <cstddef>
#include <string>
#include <string_view>

namespace tidewire {

/// `text` as a JSON string literal (so control characters and line breaks are escaped),
/// cut at a character boundary after at most `max_bytes` bytes and then followed by "...".
std::string quoted_excerpt(std::string_view text, std::size_t max_bytes = 64);

}  // namespace tidewire
