#pragma once
/// The route table: exact paths and one-segment parameters, each bound to one method.

#include <optional>
#include <string>
#include <string_view>

#include <ostream>  // boost/core string_view needs it declared

#include <boost/beast/http/verb.hpp>

namespace tidewire::http {

enum class Route { events_catchup, request, deposit_events, broadcast, health_check };

struct RouteMatch {
  Route route;
  /// The percent-decoded path parameter, for the routes that have one.
  std::string parameter;
  /// The query string (without "?"), possibly empty.
  std::string_view query;
};

/// Matches a request target ("/request/abc?x=1") against the table, in registration order:
///   GET /events, GET /request/{request_account_address}, GET /users/{zephyx_account_address},
///   POST /broadcast, GET /health.
/// Nothing for any other method or path (a trailing "/", the root, an empty or not
/// UTF-8 parameter).
std::optional<RouteMatch> match_route(boost::beast::http::verb method, std::string_view target);

/// Decodes %XX escapes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace tidewire::http
