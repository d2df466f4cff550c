#include "common/helpers/redact.hpp"

namespace tidewire {
namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '-' || c == '.';
}

/// Characters that end the authority part of a URL (or the URL itself).
bool ends_authority(char c) {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
         c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

}  // namespace

std::string redact_url_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t search = 0;
  while (true) {
    const std::size_t marker = text.find("://", search);
    if (marker == std::string_view::npos) break;
    const std::size_t authority = marker + 3;
    search = authority;
    if (marker == 0 || !is_scheme_char(text[marker - 1])) continue;
    // The user-info ends at the last '@' before the authority ends.
    std::size_t end = authority;
    std::size_t at = std::string_view::npos;
    while (end < text.size() && !ends_authority(text[end])) {
      if (text[end] == '@') at = end;
      ++end;
    }
    if (at == std::string_view::npos) continue;
    out.append(text.substr(copied, authority - copied));
    out += "***";
    copied = at;
    search = at;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace tidewire
