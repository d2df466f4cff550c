#include "http/query_string.hpp"

#include <fmt/format.h>

#include "common/helpers/utf8.hpp"
#include "http/router.hpp"

namespace tidewire::http {

std::string form_decode(std::string_view text) {
  std::string spaced(text);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  return to_valid_utf8(percent_decode(spaced));
}

Result<std::optional<std::string>> single_query_value(std::string_view query, std::string_view key) {
  std::optional<std::string> found;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    std::string name = form_decode(pair.substr(0, equals));
    if (name != key) continue;
    if (found) return Error{fmt::format("duplicate field `{}`", key)};
    found = equals == std::string_view::npos ? std::string() : form_decode(pair.substr(equals + 1));
  }
  return found;
}

}  // namespace tidewire::http
