#pragma once
/// Strict JSON text parsing on Boost.JSON, keeping track of keys that an object repeats
/// (Boost.JSON alone would merge them silently) and of where things are in the text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/result.hpp"

namespace tidewire::json {

/// Deepest nesting of arrays and objects accepted; deeper input is a parse error.
inline constexpr std::size_t max_nesting_depth = 128;

/// A parsed JSON text. Objects keep their keys in text order; a key that occurs twice in
/// one object keeps the position of its first occurrence and the value of its last, and
/// its JSON pointer (RFC 6901, e.g. "/attributes/intent") is listed in `repeated_keys`.
struct JsonDocument {
  boost::json::value value;
  std::vector<std::string> repeated_keys;
};

/// 1-based line and column (in bytes) of a place in a text.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 1;
};

TextPosition position_of_offset(std::string_view text, std::size_t offset);

/// Parses exactly one JSON value, optionally surrounded by whitespace (space, tab, line
/// feed, carriage return). Invalid UTF-8, nesting deeper than `max_nesting_depth` and
/// anything after the value are errors; error messages end with the line and column.
Result<JsonDocument> parse_json_document(std::string_view text);

/// Which end of a value `locate_in_text` looks for.
enum class ValueEdge { start, end };

/// Finds the `occurrence`-th (1-based) value at `pointer` in a text that parses, and
/// returns where it starts or ends. Used to place reading errors in the message text.
std::optional<TextPosition> locate_in_text(std::string_view text, std::string_view pointer,
                                           ValueEdge edge, int occurrence = 1);

/// Appends one reference token to a JSON pointer, escaping "~" and "/".
void append_pointer_token(std::string& pointer, std::string_view token);

}  // namespace tidewire::json
