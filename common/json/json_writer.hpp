#pragma once
/// Compact JSON writing: no spaces or line breaks, keys in insertion order, strings escaped
/// only where JSON requires it (quotation mark, backslash, control characters), other
/// characters written as UTF-8, and numbers in their shortest round-trip form.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace tidewire::json {

void append_json(std::string& out, const boost::json::value& v);
void append_json_string(std::string& out, std::string_view text);
/// Shortest text that reads back as `d`: "1.0", "0.001", "1e16", "1.5e-7"; non-finite
/// values (which JSON cannot hold) are written as null.
void append_json_double(std::string& out, double d);

std::string to_json_text(const boost::json::value& v);

}  // namespace tidewire::json
