#include "common/helpers/redact.hpp"

namespace tidewire {
namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '-' || c == '.';
}

/// Characters that end a URL in a text.
bool ends_url(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == '`' || c == '\0';
}

/// Where the user-info of the URL whose authority starts at `authority` ends: its last
/// '@' before the URL ends, or npos.
std::size_t user_info_end(std::string_view text, std::size_t authority) {
  std::size_t at = std::string_view::npos;
  for (std::size_t i = authority; i < text.size() && !ends_url(text[i]); ++i) {
    if (text[i] == '@') at = i;
  }
  return at;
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
    const std::size_t at = user_info_end(text, authority);
    if (at == std::string_view::npos) continue;
    out.append(text.substr(copied, authority - copied));
    out += "***";
    copied = at;
    search = at;
  }
  out.append(text.substr(copied));
  return out;
}

std::string url_origin(std::string_view url) {
  const std::size_t marker = url.find("://");
  if (marker == std::string_view::npos || marker == 0) return "<url>";
  for (std::size_t i = 0; i < marker; ++i) {
    if (!is_scheme_char(url[i])) return "<url>";
  }
  std::size_t host = marker + 3;
  if (const std::size_t at = user_info_end(url, host); at != std::string_view::npos) host = at + 1;
  std::size_t end = host;
  while (end < url.size() && url[end] != '/' && url[end] != '?' && url[end] != '#' && !ends_url(url[end])) ++end;
  return std::string(url.substr(0, marker + 3)) + std::string(url.substr(host, end - host));
}

}  // namespace tidewire
