#include "http/router.hpp"

#include <array>

#include "common/helpers/utf8.hpp"

namespace tidewire::http {
namespace {

namespace bh = boost::beast::http;

struct RouteEntry {
  bh::verb method;
  std::string_view prefix;  // the path, or the part before the parameter
  bool has_parameter;
  Route route;
};

constexpr std::array<RouteEntry, 5> table{{
    {bh::verb::get, "/events", false, Route::events_catchup},
    {bh::verb::get, "/request/", true, Route::request},
    {bh::verb::get, "/users/", true, Route::deposit_events},
    {bh::verb::post, "/broadcast", false, Route::broadcast},
    {bh::verb::get, "/health", false, Route::health_check},
}};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<RouteMatch> match_route(bh::verb method, std::string_view target) {
  std::string_view path = target;
  std::string_view query;
  if (auto mark = target.find('?'); mark != std::string_view::npos) {
    path = target.substr(0, mark);
    query = target.substr(mark + 1);
  }
  for (const RouteEntry& entry : table) {
    if (entry.method != method) continue;
    if (!entry.has_parameter) {
      if (path == entry.prefix) return RouteMatch{entry.route, {}, query};
      continue;
    }
    if (!path.starts_with(entry.prefix)) continue;
    std::string_view segment = path.substr(entry.prefix.size());
    if (segment.empty() || segment.find('/') != std::string_view::npos) continue;
    std::string decoded = percent_decode(segment);
    if (!is_valid_utf8(decoded)) continue;
    return RouteMatch{entry.route, std::move(decoded), query};
  }
  return std::nullopt;
}

}  // namespace tidewire::http
