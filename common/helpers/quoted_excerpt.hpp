#pragma once
/// Showing outside text inside messages and log lines.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tidewire {

/// `text` as a JSON string literal (so control characters and line breaks are escaped),
/// cut at a character boundary after at most `max_bytes` bytes and then followed by "...".
std::string quoted_excerpt(std::string_view text, std::size_t max_bytes = 64);

/// Text from outside (a client's key, a message's attributes) for log lines: as it is up
/// to `max_bytes` bytes; longer text is cut at a character boundary within them and marked
/// with "…".
std::string cut_for_log(std::string_view key, std::size_t max_bytes = 128);

/// An optional text for log lines: Some("text") (quoted as by `quoted_excerpt`, up to
/// 256 bytes) or None.
std::string optional_text(const std::optional<std::string_view>& text);

}  // namespace tidewire
