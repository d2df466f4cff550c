#pragma once
/// Reading values out of a URL query string (form encoding: percent escapes, "+" for a
/// space; ill-formed UTF-8 is replaced).

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tidewire::http {

/// The value of `key`, nothing when absent; a key given twice is the error
/// "duplicate field `<key>`".
Result<std::optional<std::string>> single_query_value(std::string_view query, std::string_view key);

std::string form_decode(std::string_view text);

}  // namespace tidewire::http
